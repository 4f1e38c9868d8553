// OpenSSL's own SHA functions, not EVP: an EVP digest, the one-shot SHA1()
// and SHA256() included, first loads the configuration file and builds the
// default provider's algorithm tables, which is most of the start of a
// short-lived process such as the core (it hashes its pack at start). The
// bytes hashed and the digests are the same.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "base/digest.h"

#include <openssl/sha.h>

namespace kiv::digest {

Sha1 sha1(std::string_view bytes) {
  Sha1 out;
  SHA_CTX ctx;
  SHA1_Init(&ctx);
  SHA1_Update(&ctx, bytes.data(), bytes.size());
  SHA1_Final(out.data(), &ctx);
  return out;
}

Sha256 sha256(std::string_view bytes) {
  Sha256 out;
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, bytes.data(), bytes.size());
  SHA256_Final(out.data(), &ctx);
  return out;
}

std::string to_hex(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xf];
  }
  return out;
}

std::string sha1_hex(std::string_view bytes) { return to_hex(sha1(bytes)); }

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

uint64_t fnv1a64(std::string_view bytes) {
  constexpr uint64_t kOffsetBasis = 0xcbf29ce484222325ULL;
  constexpr uint64_t kPrime = 0x100000001b3ULL;
  uint64_t hash = kOffsetBasis;
  for (char c : bytes) {
    hash ^= static_cast<uint8_t>(c);
    hash *= kPrime;
  }
  return hash;
}

std::string fnv1a64_hex(std::string_view bytes) {
  const uint64_t hash = fnv1a64(bytes);
  std::array<uint8_t, 8> big_endian{};
  for (size_t i = 0; i < big_endian.size(); ++i)
    big_endian[i] = static_cast<uint8_t>(hash >> (8 * (big_endian.size() - 1 - i)));
  return to_hex(big_endian);
}

struct Sha256Stream::State {
  SHA256_CTX ctx;
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) { SHA256_Init(&state_->ctx); }

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view bytes) {
  SHA256_Update(&state_->ctx, bytes.data(), bytes.size());
}

Sha256 Sha256Stream::finish() {
  Sha256 out;
  SHA256_Final(out.data(), &state_->ctx);
  SHA256_Init(&state_->ctx);
  return out;
}

}  // namespace kiv::digest
