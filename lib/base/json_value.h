// The one JSON value type of the system. Objects keep insertion order so that
// records whose member order is fixed can be written as built; the sorted
// writer orders keys itself.
#pragma once

#include <nlohmann/json.hpp>

namespace kiv::json {

using Value = nlohmann::ordered_json;

}  // namespace kiv::json
