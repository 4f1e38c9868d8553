// The one JSON value type of the system. Objects keep insertion order so that
// records whose member order is fixed can be written as built; the sorted
// writer orders keys itself.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>

namespace kiv::json {

using Value = nlohmann::ordered_json;

// An empty object with room for `members`: its members are pairs with a
// constant key, so an object that grows copies every member it holds.
inline Value object_with_room(std::size_t members) {
  Value v = Value::object();
  v.get_ref<Value::object_t&>().reserve(members);
  return v;
}

}  // namespace kiv::json
