// SHA-1 and SHA-256 (OpenSSL), FNV-1a 64 and lower-case hexadecimal.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kiv::digest {

using Sha1 = std::array<uint8_t, 20>;
using Sha256 = std::array<uint8_t, 32>;

Sha1 sha1(std::string_view bytes);
Sha256 sha256(std::string_view bytes);

// Two lower-case hexadecimal digits per byte.
std::string to_hex(std::span<const uint8_t> bytes);

std::string sha1_hex(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// FNV-1a, 64 bits, with the standard offset basis and prime: a short,
// stable identifier of a text, not a safeguard against collisions made on
// purpose.
uint64_t fnv1a64(std::string_view bytes);
// The hash as 16 lower-case hexadecimal digits, zero-padded.
std::string fnv1a64_hex(std::string_view bytes);

// SHA-256 over data that arrives in pieces.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view bytes);
  Sha256 finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kiv::digest
