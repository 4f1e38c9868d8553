/*
 * Wraps the base JSON reader for the wire adapters, reducing a read failure to its message text,
 * and adjusts one member of a parsed object in place before a record is read from it.
 */
#include "kiv-core-model/provider_json.h"

namespace kiv::model {

std::expected<json::Value, std::string> parse_json_value(std::string_view text) {
  auto value = json::parse_strict(text, {.duplicates = json::Duplicates::last_wins});
  if (!value) return std::unexpected(value.error().message);
  return std::move(*value);
}

std::expected<json::Document, std::string> parse_json_record(std::string_view text) {
  auto doc = json::parse_document(text, {.duplicates = json::Duplicates::defer});
  if (!doc) return std::unexpected(doc.error().message);
  return std::move(*doc);
}

void null_means_missing(json::Value& object, std::string_view key) {
  // Looking up a member needs an object, so any other value passes through unchanged.
  if (!object.is_object()) return;
  auto it = object.find(key);
  if (it != object.end() && it->is_null()) object.erase(it);
}

// A member that is present but null stays null.
void missing_means_empty_object(json::Value& object, std::string_view key) {
  if (object.is_object() && !object.contains(key)) object[std::string(key)] = json::Value::object();
}

}  // namespace kiv::model
