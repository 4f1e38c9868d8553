// Recipient lists, header lookup and the envelope on arbitrary text; the
// DATA a server receives never shows it a Bcc field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "mail-smtp/address.h"
#include "mail-smtp/message_data.h"

namespace {

// The header block as a server reads the wire: lines at CR LF, up to the
// first empty one; a field name may have blanks before its colon.
bool wire_shows_bcc(std::string_view wire) {
  for (std::size_t pos = 0; pos < wire.size();) {
    const std::size_t end = wire.find("\r\n", pos);
    if (end == std::string_view::npos) return false;
    std::string_view line = wire.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) return false;
    const std::size_t colon = line.find(':');
    if (line.front() == ' ' || line.front() == '\t' || colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (kiv::text::equals_ignore_ascii_case(name, "bcc")) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kiv::smtp::parse_address_list(text);
  (void)kiv::smtp::assemble_outgoing_message(text);
  if (auto copy = kiv::smtp::transmitted_copy(text)) {
    if (wire_shows_bcc(kiv::smtp::encode_data(*copy))) std::abort();
  }
  (void)kiv::smtp::encode_data(text);
  return 0;
}
