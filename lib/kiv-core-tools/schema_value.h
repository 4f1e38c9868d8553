// JSON value semantics the schema keywords need: numbers compared by value
// whatever their stored kind (1 equals 1.0), equality that ignores member
// order, and a hash consistent with that equality.
#pragma once

#include <cstddef>

#include "base/json_value.h"

namespace kiv::tools {

// -1, 0 or 1; both values must be numbers.
int compare_numbers(const json::Value& a, const json::Value& b);

// An integer value, including a float with no fractional part.
bool is_integer_value(const json::Value& v);

// Whether value is a multiple of divisor (divisor > 0).
bool is_multiple_of(const json::Value& value, const json::Value& divisor);

// Structural equality: numbers by value, objects regardless of member order.
bool values_equal(const json::Value& a, const json::Value& b);

size_t value_hash(const json::Value& v);

// True when arrays and objects nest at most max_depth levels (iterative, so
// any depth can be measured).
bool depth_within(const json::Value& v, size_t max_depth);

}  // namespace kiv::tools
