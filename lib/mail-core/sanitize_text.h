// Small UTF-8 text helpers shared by the message-content modules (white-space
// trimming by the Unicode White_Space set, ASCII and full Unicode case
// folding). Kept here until lib/base grows its own text module.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::mail::text {

// Decodes one UTF-8 scalar at `pos` and advances it; invalid bytes decode as
// U+FFFD and advance by one byte.
char32_t next_code_point(std::string_view s, size_t& pos);

bool is_white_space(char32_t c);

// Trims Unicode White_Space at both ends.
std::string_view trim(std::string_view s);

// Splits at runs of Unicode White_Space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view s);

std::string ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
bool istarts_with_ascii(std::string_view s, std::string_view prefix);
// Position of `needle` in `hay` comparing ASCII letters case-insensitively.
size_t ifind_ascii(std::string_view hay, std::string_view needle, size_t from = 0);

// Full Unicode lower-casing; invalid UTF-8 is replaced by U+FFFD first.
std::string unicode_lower(std::string_view s);

// The first `n` Unicode scalar values of `s` (bytes of invalid sequences count
// one each).
std::string_view first_chars(std::string_view s, size_t n);

void append_utf8(std::string& out, char32_t c);

}  // namespace kiv::mail::text
