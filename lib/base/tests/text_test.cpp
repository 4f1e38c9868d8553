/*
 * Exercises the text helpers with tables of input and expected bytes, and holds the fast UTF-8
 * check against a slower reference. valid_by_sequences walks a text one sequence at a time, and
 * the block, pair and random tests compare is_valid_utf8 with it or with known answers.
 * copy_valid_utf8 is tested beside it for the same verdict and for a complete copy.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"

namespace kiv::text {
namespace {

TEST(Text, Utf8ValidationAndRepair) {
  // Literals are split after an escape such as \xFF where the next letter, here b, would otherwise
  // be read as one more hex digit.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC3", "\xEF\xBF\xBD"},
      {"\xE4\xB8", "\xEF\xBF\xBD"},                              // truncated: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98"
       "x",
       "\xEF\xBF\xBD"
       "x"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(utf8_lossy(in), out);
    // Repair leaves valid text alone and changes invalid text, so an unchanged result must agree
    // with the validity check.
    EXPECT_EQ(is_valid_utf8(in), in == out);
  }
}

// The check reads ASCII in blocks of 64, 32 and 8 bytes: a character before,
// inside or after a block, or cut off at the very end, is still checked, and
// so is one cut off by the ASCII blocks that follow it.
TEST(Text, Utf8ValidationAroundAsciiBlocks) {
  // The lengths fall on both sides of the block sizes. With 31 the character's first byte is the
  // last of a 32-byte block, and its other bytes open the next one.
  for (std::size_t prefix : {0u, 1u, 7u, 8u, 30u, 31u, 32u, 33u, 62u, 63u, 64u, 65u}) {
    for (std::size_t suffix : {0u, 5u, 40u, 100u, 200u}) {
      const std::string before(prefix, 'a');
      const std::string after(suffix, 'b');
      // With prefix 30, the cut-off E4 B8 fills bytes 30 and 31, so the first block looks fine by
      // itself and the fault shows only when an ASCII block or the end of the text follows.
      for (const auto& [middle, valid] : {std::pair<std::string_view, bool>{"\xE4\xB8\xAD", true},
                                          {"\xE4\xB8", false},
                                          {"\xE4", false},
                                          {"\x80", false},
                                          {"\xED\xA0\x80", false}}) {
        const std::string s = before + std::string(middle) + after;
        EXPECT_EQ(is_valid_utf8(s), valid) << prefix << "/" << suffix;
        std::string copy(s.size(), '\0');
        EXPECT_EQ(copy_valid_utf8(s, copy.data()), valid) << prefix << "/" << suffix;
        // The copy is expected to be complete for invalid text too; the return value alone tells
        // the two apart.
        EXPECT_EQ(copy, s) << prefix << "/" << suffix;
      }
    }
    EXPECT_TRUE(is_valid_utf8(std::string(prefix, 'a'))) << prefix;
  }
}

// The oracle: a walk by whole sequences, one character at a time.
bool valid_by_sequences(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // This relies on the lead byte table and not on the nibble tables of the block check, so a
    // slip in those shows up as a disagreement.
    const std::size_t n = utf8_sequence_length(s.substr(i));
    // Zero means that no complete character starts here; going on would leave i where it is and
    // loop for ever.
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The check takes 32 bytes at a time with the bytes before them: every
// pair of bytes, and sequences of up to four from the bytes that decide,
// at every place around a block boundary, agree with the oracle.
TEST(Text, Utf8ValidationAgreesWithTheSequenceWalk) {
  const std::size_t places[] = {0, 30, 31, 62};
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      // Place 31 splits the pair across the first block boundary, 0 has nothing before it, and 40
      // lies inside the second block.
      for (std::size_t at : {std::size_t{0}, std::size_t{31}, std::size_t{40}}) {
        std::string s(70, 'a');
        s[at] = static_cast<char>(a);
        s[at + 1] = static_cast<char>(b);
        ASSERT_EQ(is_valid_utf8(s), valid_by_sequences(s)) << a << " " << b << " at " << at;
        // The same pair as the very end of the text, where a lead byte in second place has nothing
        // to continue it.
        const std::string cut = s.substr(0, at + 2);
        ASSERT_EQ(is_valid_utf8(cut), valid_by_sequences(cut)) << a << " " << b << " end " << at;
      }
    }
  }
  // These bytes lie at the edges where the verdict changes, such as 0x8F and 0x90 for the byte
  // after F4 or F0. All 256 values in four places would be over four billion cases; 18 values give
  // 104,976.
  const unsigned char deciding[] = {0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC1,
                                    0xC2, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5};
  for (unsigned char a : deciding) {
    for (unsigned char b : deciding) {
      for (unsigned char c : deciding) {
        for (unsigned char d : deciding) {
          for (std::size_t at : places) {
            // With `end` the four bytes close the text; otherwise 'z' bytes follow them.
            for (bool end : {false, true}) {
              std::string s(end ? at : 72, 'z');
              s.resize(std::max(s.size(), at));
              s.insert(at, {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                            static_cast<char>(d)});
              ASSERT_EQ(is_valid_utf8(s), valid_by_sequences(s))
                  << int(a) << " " << int(b) << " " << int(c) << " " << int(d) << " at " << at;
            }
          }
        }
      }
    }
  }
  // Mixed scripts of every length, from a fixed seed.
  std::uint32_t x = 12345;
  // Unsigned arithmetic wraps by definition, so the same seed gives the same strings in every run
  // and a failing round can be repeated.
  auto next = [&] { return x = x * 1664525u + 1013904223u; };
  const char* pieces[] = {
      "a",    " ",        "\xC3\xA9",     "\xE4\xB8\xAD",     "\xF0\x9F\x98\x80",
      "\x80", "\xE4\xB8", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC0\xAF"};
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    const std::size_t count = next() % 40;
    // The shift skips the low bits, which repeat quickly in a generator of this kind. Even rounds
    // draw from the five valid pieces and odd rounds from all ten, so both verdicts occur.
    for (std::size_t k = 0; k < count; ++k) s += pieces[(next() >> 8) % (round % 2 ? 10 : 5)];
    ASSERT_EQ(is_valid_utf8(s), valid_by_sequences(s)) << round;
    std::string copy(s.size(), '\0');
    ASSERT_EQ(copy_valid_utf8(s, copy.data()), valid_by_sequences(s)) << round;
    ASSERT_EQ(copy, s) << round;
  }
}

TEST(Text, IterationAndCounting) {
  std::string s = "a\xC3\xA9\xF0\x9F\x98\x80\xFF";
  size_t pos = 0;
  EXPECT_EQ(next_char(s, pos), U'a');
  EXPECT_EQ(next_char(s, pos), U'\u00E9');
  EXPECT_EQ(next_char(s, pos), U'\U0001F600');
  EXPECT_EQ(next_char(s, pos), U'\uFFFD');
  EXPECT_EQ(next_char(s, pos), std::nullopt);
  // The stray FF counts as one character, just as next_char reads it as one U+FFFD.
  EXPECT_EQ(char_count(s), 4u);
  // Two characters take three bytes here, as the second is two bytes long.
  EXPECT_EQ(take_chars(s, 2), "a\xC3\xA9");
  EXPECT_EQ(take_chars(s, 0), "");
  EXPECT_EQ(take_chars(s, 99), s);
  std::string out;
  for (char32_t c : {U'a', U'\u00E9', U'\u4E2D', U'\U0001F600'}) append_utf8(out, c);
  EXPECT_EQ(out, "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
}

TEST(Text, WhiteSpace) {
  // U+200A and U+200B differ only in their last byte, so the helper has to decode the whole
  // character before it decides.
  const std::pair<std::string, std::string> trims[] = {
      {"  x  ", "x"},
      {"\t\n\v\f\r x", "x"},
      {"\xE3\x80\x80x\xE3\x80\x80", "x"},  // U+3000
      {"\xC2\xA0x\xC2\x85", "x"},          // U+00A0, U+0085
      {"\xE2\x80\x8Ax\xE2\x80\xAF", "x"},  // U+200A, U+202F
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B is not white space
      {" a b ", "a b"},
      {"   ", ""},
  };
  for (const auto& [in, out] : trims) EXPECT_EQ(trim(in), out) << in;
  EXPECT_TRUE(is_blank("\xE3\x80\x80"));
  EXPECT_TRUE(is_blank(""));
  EXPECT_FALSE(is_blank(" . "));
  EXPECT_EQ(trim_start("  a "), "a ");
  EXPECT_EQ(trim_end("  a "), "  a");
  EXPECT_EQ(collapse_white_space("  one\n\ttwo\xE3\x80\x80three  "), "one two three");
  // Words of any script, and bytes that are no character, come out whole.
  EXPECT_EQ(collapse_white_space("a\xC2\xA0\xC2\xA0"
                                 "b"),
            "a b");
  // E2 80 begins several of the Unicode spaces, but without a third byte it is no character and
  // must stay in the word.
  EXPECT_EQ(collapse_white_space("\xFFx  y\xE2\x80"), "\xFFx y\xE2\x80");
  EXPECT_EQ(collapse_white_space("\xE4\xB8\xAD\xE6\x96\x87 \xE2\x80\x89\xE5\xAD\x97"),
            "\xE4\xB8\xAD\xE6\x96\x87 \xE5\xAD\x97");
}

TEST(Text, AsciiCase) {
  EXPECT_EQ(ascii_lower("Content-LENGTH \xC3\x89"), "content-length \xC3\x89");
  EXPECT_EQ(ascii_upper("abc\xC3\xA9"), "ABC\xC3\xA9");
  EXPECT_TRUE(equals_ignore_ascii_case("Content-Length", "content-length"));
  // Upper and lower case é differ in one byte, and only ASCII letters are folded, so they stay
  // different.
  EXPECT_FALSE(equals_ignore_ascii_case("\xC3\xA9", "\xC3\x89"));
  EXPECT_TRUE(starts_with_ignore_ascii_case("Bearer xyz", "bearer "));
  EXPECT_FALSE(starts_with_ignore_ascii_case("Bear", "bearer"));
}

TEST(Text, HexDigitsAndPercentDecoding) {
  struct Case {
    char32_t digit;
    int value;
  };
  // U+FF10 is the full-width zero: it looks like a digit but is not an ASCII one.
  for (Case c : {Case{'0', 0}, Case{'9', 9}, Case{'a', 10}, Case{'F', 15}, Case{'g', -1},
                 Case{'/', -1}, Case{U'\uFF10', -1}, Case{0x80, -1}})
    EXPECT_EQ(hex_value(c.digit), c.value) << uint32_t(c.digit);

  EXPECT_EQ(percent_decode("a%20b%2fc%2F"), "a b/c/");
  EXPECT_EQ(percent_decode("%E5%B7%B2"), "\xE5\xB7\xB2");
  // Anything that is not '%' and two hex digits stays as written.
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%4"), "%4");
  // The first '%' is followed by "zz" and the second by "%4", so both stay; the third has 41 after
  // it and becomes 'A'.
  EXPECT_EQ(percent_decode("%zz%%41"), "%zz%A");
  // The length is given because a plain literal would end at the NUL and compare as empty.
  EXPECT_EQ(percent_decode("%00"), std::string(1, '\0'));
}

}  // namespace
}  // namespace kiv::text
