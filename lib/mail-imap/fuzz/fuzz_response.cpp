// The response parser must never crash, whatever the server sends and
// however the bytes are split; the typed readers must take any response.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mail-imap/parser.h"
#include "mail-imap/response_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  kiv::imap::ParserLimits limits;
  limits.max_literal = 1 << 16;
  limits.max_response = 1 << 17;
  limits.max_line = 1 << 14;
  kiv::imap::ResponseParser parser(limits);
  // The first byte picks the piece size, so splits are explored too.
  size_t step = size == 0 ? 1 : (static_cast<unsigned char>(bytes[0]) % 16) + 1;
  for (size_t i = 0; i < bytes.size(); i += step) {
    parser.feed(bytes.substr(i, step));
    while (true) {
      auto r = parser.next();
      if (!r || !*r) break;
      const auto& response = **r;
      (void)kiv::imap::capabilities_of(response);
      (void)kiv::imap::fetch_items_of(response);
      (void)kiv::imap::list_entry_of(response);
      (void)kiv::imap::status_entry_of(response);
      (void)kiv::imap::search_numbers_of(response);
      (void)kiv::imap::id_fields_of(response);
      if (response.code) {
        (void)kiv::imap::append_uid_of(*response.code);
        (void)kiv::imap::copy_uid_of(*response.code);
        (void)kiv::imap::uid_validity_of(*response.code);
      }
    }
    if (parser.broken()) break;
  }
  return 0;
}
