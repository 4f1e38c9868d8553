#include "base/uuid.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "base/digest.h"

namespace kiv::uuid {

std::string format(const Bytes& b) {
  std::string hex = digest::to_hex(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

std::string v4() {
  Bytes b{};
  size_t got = 0;
  while (got < b.size()) {
    ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No getrandom: OpenSSL's generator is seeded from the same source.
      RAND_bytes(b.data() + got, static_cast<int>(b.size() - got));
      break;
    }
    got += static_cast<size_t>(n);
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return format(b);
}

std::string from_sha1(std::string_view hashed) {
  digest::Sha1 d = digest::sha1(hashed);
  Bytes b;
  std::memcpy(b.data(), d.data(), b.size());
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x50);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return format(b);
}

std::string v5(const Bytes& namespace_id, std::string_view name) {
  std::string input(reinterpret_cast<const char*>(namespace_id.data()), namespace_id.size());
  input.append(name);
  return from_sha1(input);
}

}  // namespace kiv::uuid
