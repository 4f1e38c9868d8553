#include "app/accounts/oauth.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/base64.h"
#include "base/digest.h"
#include "platform/random.h"

namespace kiv::app {

std::string random_url_safe_string(std::size_t length) {
  std::vector<unsigned char> bytes(length);
  if (auto filled = platform::fill_random(bytes); !filled) {
    // Without the kernel's generator no value here would be secret; a
    // predictable verifier or state must never go out.
    std::fprintf(stderr, "random source failed: %s\n", filled.error().c_str());
    std::abort();
  }
  std::string out;
  out.reserve(length);
  for (unsigned char b : bytes) out.push_back(kUrlSafeCharacters[b % 64]);
  return out;
}

std::string pkce_s256_challenge(std::string_view verifier) {
  const digest::Sha256 hash = digest::sha256(verifier);
  return base64::encode(std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size()),
                        base64::Alphabet::url, base64::Padding::without);
}

PkcePair new_pkce_pair() {
  PkcePair pair;
  pair.verifier = random_url_safe_string(64);
  pair.challenge = pkce_s256_challenge(pair.verifier);
  pair.method = "S256";
  return pair;
}

}  // namespace kiv::app
