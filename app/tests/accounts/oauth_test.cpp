/*
 * Checks the PKCE helpers and the random URL-safe string generator. One published vector pins the
 * challenge function to a known result; the other tests draw random values and check length,
 * alphabet and distinctness, since no exact output can be expected. A generated pair is verified
 * by recomputing the challenge from its own verifier.
 */
#include "app/accounts/oauth.h"

#include <gtest/gtest.h>

#include <set>

namespace kiv::app {
namespace {

bool only_url_safe(std::string_view s) {
  return s.find_first_not_of(kUrlSafeCharacters) == std::string_view::npos;
}

TEST(Pkce, Rfc7636AppendixBVector) {
  EXPECT_EQ(pkce_s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, CharacterSetIsThe64UnreservedCharactersInOrder) {
  ASSERT_EQ(kUrlSafeCharacters.size(), 64u);
  EXPECT_EQ(kUrlSafeCharacters.front(), 'a');
  EXPECT_EQ(kUrlSafeCharacters[26], 'A');
  EXPECT_EQ(kUrlSafeCharacters[52], '0');
  EXPECT_EQ(kUrlSafeCharacters[62], '-');
  EXPECT_EQ(kUrlSafeCharacters[63], '_');
  // The set drops duplicates, so a size of 64 proves that no character is repeated.
  EXPECT_EQ(std::set<char>(kUrlSafeCharacters.begin(), kUrlSafeCharacters.end()).size(), 64u);
}

TEST(Pkce, LengthsAndAlphabet) {
  for (std::size_t n : {0u, 1u, 32u, 43u, 64u, 128u, 1000u}) {
    SCOPED_TRACE(n);
    const std::string s = random_url_safe_string(n);
    EXPECT_EQ(s.size(), n);
    EXPECT_TRUE(only_url_safe(s)) << s;
  }
  for (int i = 0; i < 50; ++i) {
    const PkcePair pair = new_pkce_pair();
    EXPECT_EQ(pair.verifier.size(), 64u);
    // SHA-256 yields 32 bytes, which base64url writes as 43 characters once the padding is left
    // off.
    EXPECT_EQ(pair.challenge.size(), 43u);
    EXPECT_EQ(pair.method, "S256");
    EXPECT_TRUE(only_url_safe(pair.verifier)) << pair.verifier;
    EXPECT_TRUE(only_url_safe(pair.challenge)) << pair.challenge;
    EXPECT_EQ(pair.challenge.find_first_of("=+/"), std::string::npos);
    EXPECT_EQ(pair.challenge, pkce_s256_challenge(pair.verifier));
  }
}

TEST(Pkce, EveryCharacterTurnsUp) {
  // 64 characters over 64,000 draws: a missing one would mean a biased map.
  const std::string s = random_url_safe_string(64'000);
  EXPECT_EQ(std::set<char>(s.begin(), s.end()).size(), 64u);
}

TEST(Pkce, TenThousandStatesAreDistinct) {
  std::set<std::string> states;
  // 32 characters out of 64 carry 192 bits, so a repeat within 10,000 draws points at the
  // generator and not at chance.
  for (int i = 0; i < 10'000; ++i) states.insert(random_url_safe_string(32));
  EXPECT_EQ(states.size(), 10'000u);
  std::set<std::string> verifiers, challenges;
  for (int i = 0; i < 100; ++i) {
    const PkcePair pair = new_pkce_pair();
    verifiers.insert(pair.verifier);
    challenges.insert(pair.challenge);
  }
  EXPECT_EQ(verifiers.size(), 100u);
  EXPECT_EQ(challenges.size(), 100u);
}

}  // namespace
}  // namespace kiv::app
