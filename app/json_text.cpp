/*
 * Forwards to the ordered writer and the strict parser, keeping only the message of a parse
 * failure.
 */
#include "app/json_text.h"

#include "base/json.h"

namespace kiv::app {

std::expected<std::string, std::string> write_json_value(const json::Value& value) {
  return json::write_ordered(value);
}

std::expected<json::Value, std::string> read_json_value(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(std::move(value.error().message));
  return std::move(*value);
}

}  // namespace kiv::app
