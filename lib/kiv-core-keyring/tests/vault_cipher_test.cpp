#include "kiv-core-keyring/vault_cipher.h"

#include <gtest/gtest.h>

#include "kiv-core-keyring/utf8_text.h"

namespace kiv::keyring {
namespace {

TEST(VaultCipher, HexRoundTripsAndRefusesMalformedText) {
  EXPECT_EQ(hex_encode(std::string("\x00\x9f\xff", 3)), "009fff");
  EXPECT_EQ(hex_encode(""), "");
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

TEST(Utf8Text, ValidatesAndTrimsUnicodeWhiteSpace) {
  const std::pair<std::string, bool> validity[] = {
      {"", true},
      {"plain", true},
      {"\xe9\x82\xae", true},
      {"\xf0\x9f\x94\x91", true},
      {"\xff", false},
      {"\xc0\xaf", false} /* overlong */,
      {"\xed\xa0\x80", false} /* surrogate */,
      {"\xf4\x90\x80\x80", false},
      {"\xe9\x82", false} /* cut short */,
  };
  for (const auto& [text, valid] : validity) EXPECT_EQ(is_valid_utf8(text), valid) << text;

  EXPECT_EQ(trim_unicode_whitespace(" \t\r\nab cd\n "), "ab cd");
  EXPECT_EQ(trim_unicode_whitespace("\xc2\xa0\xe3\x80\x80x\xe2\x80\xa8"), "x");
  EXPECT_EQ(trim_unicode_whitespace("\xe9\x82\xae"), "\xe9\x82\xae");
  EXPECT_EQ(trim_unicode_whitespace("  "), "");
}

}  // namespace
}  // namespace kiv::keyring
