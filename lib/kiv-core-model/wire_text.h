// Small text helpers of the wire adapters: Unicode white-space trimming and
// ASCII case folding.
#pragma once

#include <string>
#include <string_view>

namespace kiv::model::wire_text {

// Trims characters with the Unicode White_Space property at both ends.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);

std::string ascii_lower(std::string_view text);
bool starts_with(std::string_view text, std::string_view prefix);

}  // namespace kiv::model::wire_text
