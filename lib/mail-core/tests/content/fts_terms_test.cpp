/*
 * Checks how text is spaced for full-text search and how typed words become a match query. The
 * tables compare whole strings, so any change in spacing, quoting or the prefix star fails a row,
 * and the last test holds the limit on terms.
 */
#include "mail-core/content/fts_terms.h"

#include <gtest/gtest.h>

namespace kiv::mail {
namespace {

TEST(FtsSpaceCjk, Table) {
  struct Case {
    const char* in;
    const char* expected;
  };
  // Han and kana are split into single characters, while Hangul, fullwidth letters and 𠀀 from a
  // supplementary plane stay joined.
  const Case cases[] = {
      {"中文", "中 文"},    {"中文abc", "中 文abc"}, {"abc中文", "abc 中 文"},
      {" a  b ", "a b"},    {"a 中", "a 中"},        {"かなカナ", "か な カ ナ"},
      {"한국어", "한국어"}, {"ＡＢ", "ＡＢ"},        {"\u3000\t", ""},
      {"𠀀x", "𠀀x"},       {"a\u3000中", "a 中"},
  };
  for (const Case& c : cases) EXPECT_EQ(fts_space_cjk(c.in), c.expected) << c.in;
}

TEST(FtsMatchQuery, Table) {
  struct Case {
    const char* in;
    std::optional<std::string> expected;
  };
  // Punctuation inside a word makes one phrase, a term with Han characters gets no star, and input
  // without any term gives nullopt.
  const Case cases[] = {
      {"hello world", "\"hello\"* AND \"world\"*"},
      {"foo-bar", "\"foo bar\"*"},
      {"INV-2024-001", "\"INV 2024 001\"*"},
      {"e-mail", "\"e mail\"*"},
      {"a--b-", "\"a b\"*"},
      {"(c++)", "\"c\"*"},
      {"john@example.com", "\"john@example.com\"*"},
      {"Q3 \u2013 report ...", "\"Q3\"* AND \"report\"*"},
      {"\u2122 @ \xff", std::nullopt},
      {"\u2463", "\"\u2463\"*"},
      {"会议-纪要", "\"会 议 纪 要\""},
      {"(*) invoice", "\"invoice\"*"},
      {"会议abc", "\"会 议abc\""},
      {"\"quoted\"", "\"quoted\"*"},
      {"", std::nullopt},
      {" \t\u3000", std::nullopt},
      {"!!! --- ::", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(build_fts_match_query(c.in), c.expected) << c.in;
}

TEST(FtsMatchQuery, SixteenTermsAtMost) {
  std::string in;
  for (int i = 0; i < 17; ++i) in += "w" + std::to_string(i) + " ";
  // The leading () must not use up a place: w0 to w15 fill the sixteen terms, joined by 15 ANDs,
  // and w16 is dropped.
  const auto q = build_fts_match_query("() " + in);
  ASSERT_TRUE(q.has_value());
  std::size_t ands = 0;
  for (std::size_t p = q->find(" AND "); p != std::string::npos; p = q->find(" AND ", p + 1))
    ++ands;
  EXPECT_EQ(ands, 15u);
  EXPECT_NE(q->find("\"w15\"*"), std::string::npos);
  EXPECT_EQ(q->find("w16"), std::string::npos);
}

}  // namespace
}  // namespace kiv::mail
