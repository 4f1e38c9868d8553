#include "app/json_text.h"

namespace kiv::app {

std::expected<std::string, std::string> write_json_value(const json::Value& value) {
  try {
    return value.dump();
  } catch (const json::Value::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<json::Value, std::string> read_json_value(std::string_view text) {
  try {
    return json::Value::parse(text);
  } catch (const json::Value::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace kiv::app
