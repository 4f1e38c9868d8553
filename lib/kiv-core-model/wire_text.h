// Small text helpers of the wire adapters: Unicode white-space trimming,
// lossy UTF-8 repair and ASCII case folding.
#pragma once

#include <string>
#include <string_view>

namespace kiv::model::wire_text {

// Trims characters with the Unicode White_Space property at both ends.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);

// Replaces every invalid UTF-8 sequence by U+FFFD (one per maximal bad part).
std::string utf8_lossy(std::string_view bytes);

std::string ascii_lower(std::string_view text);
bool starts_with(std::string_view text, std::string_view prefix);

}  // namespace kiv::model::wire_text
