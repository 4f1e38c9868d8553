// ECMA-262 regular expressions (Unicode mode, as schema patterns are read)
// parsed strictly and rewritten into RE2 syntax, so that patterns run in
// linear time on outside input.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kiv::tools {

enum class RegexFailure {
  // Not a valid ECMA-262 regular expression.
  kSyntax,
  // Valid ECMA-262, but needs a construct RE2 cannot run (lookaround,
  // back-reference, a repetition count above RE2's limit, ...).
  kUnsupported,
};

struct RegexError {
  RegexFailure kind;
  std::string message;
};

// Translates an ECMA-262 pattern (UTF-8) into an RE2 pattern with the same
// matches. Groups become non-capturing: schemas only ask whether a match exists.
std::expected<std::string, RegexError> ecma_to_re2(std::string_view pattern);

// True when the text is a valid ECMA-262 regular expression in Unicode mode,
// whether or not RE2 could run it.
bool is_ecma_regex(std::string_view pattern);

}  // namespace kiv::tools
