// The random values of a Google sign-in: the PKCE verifier with its S256
// challenge, and the state, both drawn from the system's random source.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "mail-core/oauth.h"

namespace kiv::app {

using mail::PkcePair;

// Index 0 to 63; every character is unreserved in URLs and form bodies.
inline constexpr std::string_view kUrlSafeCharacters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";

// `length` characters, each one random byte modulo 64 (uniform, as the set
// has exactly 64 characters).
std::string random_url_safe_string(std::size_t length);

// A 64-character verifier, its 43-character challenge (unpadded Base64url
// of SHA-256) and the method "S256".
PkcePair new_pkce_pair();

// The challenge of a verifier.
std::string pkce_s256_challenge(std::string_view verifier);

}  // namespace kiv::app
