// Small UTF-8 helpers shared by the message-content modules: scalar
// iteration, the Unicode White_Space set and white-space collapsing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::mail {

// Decodes the scalar at `pos` and advances `pos`. Input is expected to be
// valid UTF-8; a malformed byte yields U+FFFD and advances by one.
char32_t next_scalar(std::string_view text, std::size_t& pos);

void append_utf8(std::string& out, char32_t scalar);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// The byte length of the first `count` scalars of `text`.
std::size_t prefix_bytes(std::string_view text, std::size_t count);

// Splits at runs of white space and joins the pieces with one space.
std::string collapse_white_space(std::string_view text);

// Drops leading and trailing white space.
std::string_view trim_white_space(std::string_view text);

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view bytes);

}  // namespace kiv::mail
