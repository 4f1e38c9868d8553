// Checks the AI sending paths apply to a draft's header fields.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiv::app {

// The pieces between separators, each trimmed of white space; empty pieces
// dropped.
std::vector<std::string> split_trimmed_list(std::string_view text, char separator);

// Whether any of the texts holds a carriage return or a line feed.
bool any_header_has_line_break(const std::vector<std::string_view>& headers);

}  // namespace kiv::app
