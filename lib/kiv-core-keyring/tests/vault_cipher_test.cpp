/*
 * Checks the hex text form and the sealing of VaultKey, where a sealed text opens only if key,
 * nonce, associated data and every sealed byte are unchanged.
 */
#include "kiv-core-keyring/vault_cipher.h"

#include <gtest/gtest.h>

namespace kiv::keyring {
namespace {

TEST(VaultCipher, HexRoundTripsAndRefusesMalformedText) {
  // The length is given because a plain literal would end at its first zero byte.
  EXPECT_EQ(hex_encode(std::string("\x00\x9f\xff", 3)), "009fff");
  EXPECT_EQ(hex_encode(""), "");
  // Digits of either case decode; an odd length, a space or a sign gives nullopt, not a partial
  // result.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"", std::string()},
      {"00ff", std::string("\x00\xff", 2)},
      {"ABcd", std::string("\xab\xcd")},
      {"abc", std::nullopt},
      {"0g", std::nullopt},
      {" 00", std::nullopt},
      {"+1", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(hex_decode(text), expected) << text;
}

TEST(VaultCipher, SealedBytesOpenOnlyWithTheSameKeyNonceAndData) {
  VaultKey key(std::string(16, '\x01'));
  VaultKey other(std::string(16, '\x02'));
  std::string nonce(12, '\x07');
  auto sealed = key.seal(nonce, "aad", "secret");
  ASSERT_TRUE(sealed);
  // Six bytes of text plus the tag: the nonce is not included, so the caller must keep it.
  EXPECT_EQ(sealed->size(), 6u + kTagSize);
  EXPECT_EQ(key.open(nonce, "aad", *sealed), "secret");
  EXPECT_FALSE(key.open(nonce, "other aad", *sealed));
  EXPECT_FALSE(key.open(std::string(12, '\x08'), "aad", *sealed));
  EXPECT_FALSE(other.open(nonce, "aad", *sealed));
  std::string flipped = *sealed;
  flipped[0] ^= 1;
  EXPECT_FALSE(key.open(nonce, "aad", flipped));

  auto empty = key.seal(nonce, "aad", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), kTagSize);
  EXPECT_EQ(key.open(nonce, "aad", *empty), "");
}

}  // namespace
}  // namespace kiv::keyring
