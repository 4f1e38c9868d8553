// The one place where the shell turns JSON values into text and back, so the
// switch to the project's strict reader and ordered writer stays local.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/json_value.h"

namespace kiv::app {

// Compact, members in insertion order, UTF-8 unescaped; fails on invalid
// UTF-8 with the writer's message.
std::expected<std::string, std::string> write_json_value(const json::Value& value);

// Exactly one JSON value; the error is the reader's description.
std::expected<json::Value, std::string> read_json_value(std::string_view text);

}  // namespace kiv::app
