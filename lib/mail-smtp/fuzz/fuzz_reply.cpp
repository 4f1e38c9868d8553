// SMTP reply parsing and EHLO extensions on arbitrary server bytes, fed in
// pieces the way a socket delivers them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mail-smtp/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  kiv::smtp::ReplyParser parser({256, 64});
  const std::size_t step = size == 0 ? 1 : 1 + data[0] % 17;
  for (std::size_t pos = 0; pos < bytes.size(); pos += step) {
    parser.feed(bytes.substr(pos, step));
    for (;;) {
      auto reply = parser.next();
      if (!reply || !*reply) break;
      kiv::smtp::Capabilities caps(**reply);
      (void)caps.supports_auth("PLAIN");
      (void)(*reply)->text();
    }
  }
  return 0;
}
