// Small UTF-8 helpers for the schema validator: code points, not bytes, are
// what string lengths and patterns count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::tools::utf8 {

// Decodes the code point at text[pos] and advances pos; nullopt on a
// malformed sequence (pos is then left unchanged).
std::optional<char32_t> next(std::string_view text, size_t& pos);

// Whole text as code points; nullopt when it is not valid UTF-8.
std::optional<std::u32string> decode(std::string_view text);

void append(std::string& out, char32_t cp);

// Number of code points of valid UTF-8 text (continuation bytes not counted).
size_t length(std::string_view text);

}  // namespace kiv::tools::utf8
