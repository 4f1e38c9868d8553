/*
 * Looks up an object's member and returns a pointer into the caller's tree, or null when the value
 * is no object, the key is absent or the member has another type; the typed lookups build on
 * find_member.
 */
#include "base/json.h"

namespace kiv::json {

const Value* find_member(const Value& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const std::string* find_string(const Value& value, std::string_view key) {
  const Value* member = find_member(value, key);
  return member != nullptr && member->is_string() ? &member->get_ref<const std::string&>()
                                                  : nullptr;
}

const Value* find_object(const Value& value, std::string_view key) {
  const Value* member = find_member(value, key);
  return member != nullptr && member->is_object() ? member : nullptr;
}

const Value* find_array(const Value& value, std::string_view key) {
  const Value* member = find_member(value, key);
  return member != nullptr && member->is_array() ? member : nullptr;
}

// A member that is present but not a string, null included, gives the fallback as well.
std::string string_or(const Value& value, std::string_view key, std::string_view fallback) {
  const std::string* text = find_string(value, key);
  return text != nullptr ? *text : std::string(fallback);
}

}  // namespace kiv::json
