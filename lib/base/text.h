// UTF-8 and text helpers: validation, lossy repair, iteration, Unicode
// White_Space trimming, ASCII case folding, counting and cutting by
// characters (Unicode scalar values), not bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::text {

// Length of the well-formed UTF-8 sequence at the start of `s` (1 to 4), or
// 0 when `s` is empty or does not start with one.
size_t utf8_sequence_length(std::string_view s);

// Bytes that one U+FFFD stands for when `s` starts with an ill-formed
// sequence: the longest prefix that could have begun a valid one (at least 1).
size_t utf8_invalid_length(std::string_view s);

bool is_valid_utf8(std::string_view s);
// Copies `s` to `out` (room for s.size() bytes) and tells whether it is
// valid UTF-8, in one pass over the bytes.
bool copy_valid_utf8(std::string_view s, char* out);

// No byte of 0x80 or above.
bool is_ascii(std::string_view s);

// A CR or an LF anywhere: what must not reach a header field unfolded.
bool has_line_break(std::string_view s);

// The value of one hexadecimal digit of either case, or -1.
int hex_value(char32_t c);

// Every '%' followed by two hexadecimal digits becomes that byte; every
// other byte, a lone '%' included, is kept as it is.
std::string percent_decode(std::string_view s);

// Every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// The character at `pos`, advancing `pos` past it; an ill-formed sequence
// reads as U+FFFD. nullopt at the end.
std::optional<char32_t> next_char(std::string_view s, size_t& pos);

void append_utf8(std::string& out, char32_t c);

// Unicode White_Space: tab, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// Nothing left after trimming.
bool is_blank(std::string_view s);
// Split at runs of white space and join the pieces with one space.
std::string collapse_white_space(std::string_view s);

// ASCII letters only; every other byte is kept.
inline char ascii_lower_char(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignore_ascii_case(std::string_view s, std::string_view prefix);

// Characters (scalar values) in `s`; ill-formed sequences count as one each.
size_t char_count(std::string_view s);
// The longest prefix of at most `max_chars` characters.
std::string_view take_chars(std::string_view s, size_t max_chars);

}  // namespace kiv::text
