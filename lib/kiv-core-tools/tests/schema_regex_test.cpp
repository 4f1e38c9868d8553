/*
 * Checks the translation of ECMAScript patterns to RE2 from three sides: accepted patterns must
 * match the same text as in ECMAScript, malformed ones must report a syntax error, and well-formed
 * ones that RE2 cannot run must be reported as unsupported. The last two differ in is_ecma_regex,
 * which is false for the malformed patterns and true for the unsupported ones. Accepted patterns
 * are run through RE2 itself, so the tests judge behaviour and not the translated text.
 */
#include "kiv-core-tools/schema_regex.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace kiv::tools {
namespace {

// Translates, compiles and searches. The search is unanchored, so a row that means the whole text
// needs its own ^ and $. A failed translation returns false, which a row expecting no match would
// take for success; the EXPECT_TRUE before it is what fails the test then.
bool matches(const std::string& ecma, const std::string& text) {
  const auto translated = ecma_to_re2(ecma);
  EXPECT_TRUE(translated.has_value()) << ecma;
  if (!translated) return false;
  re2::RE2::Options options;
  options.set_log_errors(false);
  const re2::RE2 re(*translated, options);
  EXPECT_TRUE(re.ok()) << ecma << " -> " << *translated << ": " << re.error();
  return re2::RE2::PartialMatch(text, re);
}

TEST(SchemaRegex, TranslationKeepsEcmaMeaning) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // Texts are UTF-8 written as bytes. Some literals are split, as in "\xa9" "b", because a hex
  // escape takes every hex digit that follows and would swallow the b. For \cC the value is the
  // letter's code modulo 32: 67 leaves 3, hence "\x03".
  const Case cases[] = {
      {"^abc$", "abc\n", false},  // $ is end of input, not before a final newline
      {"^a.b$", "a\rb", false},   // . stops at every line terminator
      {"^a.b$",
       "a\xe2\x80\xa9"
       "b",
       false},
      {"^a.b$",
       "a\xc3\xa9"
       "b",
       true},  // one code point, not one byte
      {"^\\s+$", "\t\v\f \xc2\xa0\xef\xbb\xbf", true},
      {"^\\S$", "\xe2\x80\x83", false},  // EM SPACE
      {"^[\\S]$", "x", true},
      {"^[a\\s]+$", "a a", true},
      {"^\\d$", "\xdf\x80", false},  // NKO DIGIT ZERO
      {"^\\w$", "\xc3\xa9", false},
      {"^\\W$", "\xc3\xa9", true},
      {"^\\p{Letter}+$", "\xc3\xa9t\xc3\xa9", true},
      {"^\\p{digit}+$", "\xe0\xa7\xaa", true},  // BENGALI DIGIT FOUR
      {"^\\p{Script=Greek}$", "\xce\xb1", true},
      {"^\\p{gc=Lu}$", "a", false},
      {"^\\P{L}$", "1", true},
      {"^[\\p{L}\\d]+$", "a1", true},
      {"^\\cC$", "\x03", true},
      {"^\\x41\\u0042\\u{43}$", "ABC", true},
      {"^[\\b]$", "\b", true},
      {"^a{2,3}?$", "aa", true},
      {"^(?:ab|cd)*$", "abcdab", true},
      {"^\\/\\.\\*\\+\\?\\(\\)\\[\\]\\{\\}\\|\\^\\$\\\\$", "/.*+?()[]{}|^$\\", true},
      {"^[a-]$", "-", true},
      {"^[\\-a]$", "-", true},
      {"\\bfoo\\b", "a foo b", true},
      {"^\\p{ASCII}+$", "abc\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches(c.pattern, c.text), c.match) << c.pattern << " on " << c.text;
  }
}

// The rules are those of ECMAScript's Unicode mode, where a lone "]" or "{1}" and an unknown
// escape such as \a are errors. Some entries are valid in RE2, such as "(?i)abc" and "(?P<n>x)",
// so passing patterns through untranslated would fail here.
TEST(SchemaRegex, InvalidEcmaIsASyntaxError) {
  for (const char* pattern : {"(",
                              ")",
                              "[a",
                              "a{",
                              "a{1",
                              "{1}",
                              "*a",
                              "a**",
                              "]",
                              "}",
                              "\\a",
                              "\\e",
                              "(?i)abc",
                              "(?P<n>x)",
                              "(?#c)",
                              "[b-a]",
                              "[\\d-z]",
                              "\\1",
                              "\\k<n>",
                              "(?<n>a)(?<n>b)",
                              "\\c1",
                              "\\u{110000}",
                              "\\p{NoSuchProperty}",
                              "\\p{Greek}",
                              "^*",
                              "(?=a)*",
                              "\\00"}) {
    const auto translated = ecma_to_re2(pattern);
    // Must be an ASSERT, because the next line reads error(), which exists only when there is no
    // value.
    ASSERT_FALSE(translated.has_value()) << pattern;
    EXPECT_EQ(translated.error().kind, RegexFailure::kSyntax) << pattern;
    EXPECT_FALSE(is_ecma_regex(pattern)) << pattern;
  }
}

// These patterns are correct ECMAScript but need lookaround, backreferences, Unicode properties or
// repeat counts that RE2 does not offer; its limit for a repeat is 1000, so a{1001} is the first
// count beyond it.
TEST(SchemaRegex, ValidEcmaThatRe2CannotRunIsUnsupported) {
  for (const char* pattern :
       {"(?=a)", "(?!a)b", "(?<=a+)b", "(?<!a)b", "(a)\\1", "(?<n>a)\\k<n>", "a{1001}", "a{2,5000}",
        "\\p{Script_Extensions=Latin}", "\\p{Alphabetic}", "\\p{Cn}"}) {
    const auto translated = ecma_to_re2(pattern);
    ASSERT_FALSE(translated.has_value()) << pattern;
    EXPECT_EQ(translated.error().kind, RegexFailure::kUnsupported) << pattern;
    EXPECT_TRUE(is_ecma_regex(pattern)) << pattern;
  }
}

TEST(SchemaRegex, DeepGroupsAreRefusedWithoutRecursingFurther) {
  // The parentheses balance, so the pattern is well formed and the refusal must be kUnsupported,
  // not kSyntax. One stack frame per group would mean 100000 nested calls.
  const std::string deep = std::string(100000, '(') + std::string(100000, ')');
  const auto translated = ecma_to_re2(deep);
  ASSERT_FALSE(translated.has_value());
  EXPECT_EQ(translated.error().kind, RegexFailure::kUnsupported);
}

}  // namespace
}  // namespace kiv::tools
