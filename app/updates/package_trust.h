// What an update package must satisfy beyond the catalogue's word, which
// only TLS vouches for: a detached Ed25519 signature over its bytes by one
// of the maker's keys built into the program, and a size bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/web_url.h"

namespace kiv::updates {

struct PackageTrust {
  // Ed25519 public keys as the base64 line of `openssl pkey -pubout`.
  std::vector<std::string> signing_keys;
  // The largest package accepted; a catalogue that declares more is refused.
  std::uint64_t max_package_bytes = 0;
};

// The build's settings (KIV_UPDATE_SIGNING_KEYS, KIV_UPDATE_MAX_PACKAGE_BYTES).
PackageTrust built_in_package_trust();

// The trust in force: the built-in one unless replaced. Replaced once at
// start-up, before any update command runs, and only by programs that run
// an update service of their own (the benchmark, kiv-invoke's limits).
const PackageTrust& package_trust();
void set_package_trust(PackageTrust trust);

inline constexpr std::size_t kSignatureSize = 64;

// Where the signature of the package at `package_url` is published: its
// path with ".sig" appended, the rest of the address unchanged.
std::string signature_url(const url::WebUrl& package_url);

// True when `signature` is an Ed25519 signature of `bytes` by one of
// `keys`; a key that does not read as an Ed25519 public key counts for
// nothing.
bool signature_verifies(std::span<const unsigned char> bytes, std::string_view signature,
                        const std::vector<std::string>& keys);

}  // namespace kiv::updates
