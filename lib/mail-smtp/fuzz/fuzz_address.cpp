// Recipient lists, header lookup and the envelope on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mail-smtp/address.h"
#include "mail-smtp/message_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kiv::smtp::parse_address_list(text);
  (void)kiv::smtp::assemble_outgoing_message(text);
  (void)kiv::smtp::transmitted_copy(text);
  (void)kiv::smtp::encode_data(text);
  return 0;
}
