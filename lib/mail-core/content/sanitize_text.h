// Text helpers of the message-content modules beyond lib/base's text module:
// full Unicode lower-casing, case-insensitive search, white-space splitting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace kiv::mail::text {

using namespace ::kiv::text;

// The character at `pos` (U+FFFD for an ill-formed sequence), advancing
// `pos`; `pos` must be inside `s`.
inline char32_t next_code_point(std::string_view s, size_t& pos) {
  return next_char(s, pos).value_or(U'\uFFFD');
}

// Splits at runs of Unicode White_Space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view s);

// Position of `needle` in `hay` comparing ASCII letters case-insensitively.
size_t ifind_ascii(std::string_view hay, std::string_view needle, size_t from = 0);

// Full Unicode lower-casing; invalid UTF-8 is replaced by U+FFFD first.
std::string unicode_lower(std::string_view s);

}  // namespace kiv::mail::text
