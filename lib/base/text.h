// UTF-8 and text helpers: validation, lossy repair, iteration, Unicode
// White_Space trimming, ASCII case folding, counting and cutting by
// characters (code points), not bytes.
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

// Every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace kiv::text
