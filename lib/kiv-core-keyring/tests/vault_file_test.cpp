/*
 * Checks the vault file's JSON text in both directions: parse_vault_file takes several shapes and
 * refuses the rest as a whole, while write_vault_file gives one compact form. What is written must
 * parse back to equal entries, including those whose value is null.
 */
#include "kiv-core-keyring/vault_file.h"

#include <gtest/gtest.h>

namespace kiv::keyring {
namespace {

using Entries = VaultEntries;

TEST(VaultFile, ReadFormAcceptsTheLenientShapes) {
  struct Case {
    const char* name;
    std::string text;
    Entries expected;
  };
  // A null value is an entry holding nullopt, not a missing entry. The expected keys are split
  // after \x1f because a hex escape takes every hex digit that follows, and "a" and "b" are such
  // digits.
  const Case cases[] = {
      {"compact",
       R"({"entries":{"s\u001fa":"enc:v2:00","s\u001fb":null}})",
       {{"s\x1f"
         "a",
         "enc:v2:00"},
        {"s\x1f"
         "b",
         std::nullopt}}},
      {"white space", " \n{ \"entries\" :\t{ \"k\" : null } }\r\n", {{"k", std::nullopt}}},
      {"other members ignored",
       R"({"version":[1,{"x":true}],"entries":{"k":"v"},"z":null})",
       {{"k", "v"}}},
      {"later duplicate wins", R"({"entries":{"k":"first","k":"second"}})", {{"k", "second"}}},
      {"array form", R"([{"k":"v"}])", {{"k", "v"}}},
      {"empty entries", R"({"entries":{}})", {}},
      {"utf-8 key",
       "{\"entries\":{\"\xe9\x82\xae\xe4\xbb\xb6\":null}}",
       {{"\xe9\x82\xae\xe4\xbb\xb6", std::nullopt}}},
  };
  for (const Case& c : cases) {
    auto entries = parse_vault_file(c.text);
    ASSERT_TRUE(entries) << c.name;
    EXPECT_EQ(*entries, c.expected) << c.name;
  }
}

TEST(VaultFile, ReadFormRefusesEverythingElse) {
  // The last text gets its zero byte by appending a char; inside a plain literal it would end the
  // string unnoticed.
  const std::pair<const char*, std::string> cases[] = {
      {"empty file", ""},
      {"only white space", " \n"},
      {"truncated", R"({"entries":{"k":"enc:v2:00)"},
      {"entries missing", R"({"other":{}})"},
      {"entries twice", R"({"entries":{},"entries":{}})"},
      {"entries not an object", R"({"entries":[]})"},
      {"number value", R"({"entries":{"k":1}})"},
      {"object value", R"({"entries":{"k":{}}})"},
      {"trailing data", R"({"entries":{}} {})"},
      {"array of two", R"([{},{}])"},
      {"empty array", "[]"},
      {"array of non-object", R"(["x"])"},
      {"scalar", "null"},
      {"invalid utf-8", "{\"entries\":{\"k\":\"\xff\"}}"},
      {"nul byte after record", std::string(R"({"entries":{}})") + '\0'},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(parse_vault_file(text)) << name;
}

TEST(VaultFile, WrittenFormIsCompactWithStandardEscapes) {
  // Control characters below 0x20 are escaped, by short forms where JSON has them; 0x7f and the
  // UTF-8 bytes are written as they are.
  Entries entries{{entry_key("svc", "a\"b\\c\b\t\n\f\r\x01\x7f\xc3\xa9"), std::nullopt}};
  EXPECT_EQ(write_vault_file(entries),
            "{\"entries\":{\"svc\\u001fa\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\x7f\xc3\xa9\":null}}");
  EXPECT_EQ(write_vault_file({}), R"({"entries":{}})");

  // Covers a value, a null and a key made of two empty parts.
  Entries round{{"k1", "enc:v2:ab"}, {"k2", std::nullopt}, {entry_key("", ""), "x"}};
  EXPECT_EQ(parse_vault_file(write_vault_file(round)), round);
}

}  // namespace
}  // namespace kiv::keyring
