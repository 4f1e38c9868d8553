#include "kiv-core-tools/schema_value.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace kiv::tools {
namespace {

// x87 long double holds every int64, uint64 and double exactly, so one
// conversion compares all three kinds without loss.
long double exact(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::number_integer:
      return static_cast<long double>(v.get<int64_t>());
    case json::Value::value_t::number_unsigned:
      return static_cast<long double>(v.get<uint64_t>());
    default:
      return static_cast<long double>(v.get<double>());
  }
}

size_t mix(size_t seed, size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

int compare_numbers(const json::Value& a, const json::Value& b) {
  if (a.is_number_integer() && b.is_number_integer() && !a.is_number_unsigned() &&
      !b.is_number_unsigned()) {
    const auto x = a.get<int64_t>();
    const auto y = b.get<int64_t>();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  const long double x = exact(a);
  const long double y = exact(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

bool is_integer_value(const json::Value& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  const double d = v.get<double>();
  return std::isfinite(d) && std::floor(d) == d;
}

bool is_multiple_of(const json::Value& value, const json::Value& divisor) {
  if (value.is_number_integer() && divisor.is_number_integer()) {
    const long double m = exact(divisor);
    const long double x = exact(value);
    return std::fmod(x, m) == 0;
  }
  const long double x = exact(value);
  const long double m = exact(divisor);
  // A quotient beyond the double range is no whole number of a decimal
  // divisor (and is what other validators compute).
  const double q_double = static_cast<double>(value.get<double>() / divisor.get<double>());
  if (!std::isfinite(q_double)) {
    // Still exact when the divisor is the reciprocal of a whole number
    // (0.5, 0.25, ...) and the value is whole.
    const long double inverse = 1.0L / m;
    return is_integer_value(value) && std::floor(inverse) == inverse;
  }
  const long double q = x / m;
  if (std::fabs(q) >= 9007199254740992.0L) return true;
  // Decimal divisors such as 0.01 are not exact in binary; accept a quotient
  // that is whole up to the rounding error of the two conversions.
  const long double nearest = std::round(q);
  return std::fabs(q - nearest) <= 1e-9L * std::max<long double>(1.0L, std::fabs(q));
}

bool values_equal(const json::Value& a, const json::Value& b) {
  if (a.is_number() && b.is_number()) return compare_numbers(a, b) == 0;
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::Value::value_t::null:
      return true;
    case json::Value::value_t::boolean:
      return a.get<bool>() == b.get<bool>();
    case json::Value::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case json::Value::value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!values_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case json::Value::value_t::object: {
      if (a.size() != b.size()) return false;
      for (const auto& [key, value] : a.items()) {
        const auto it = b.find(key);
        if (it == b.end() || !values_equal(value, *it)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

size_t value_hash(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null:
      return 0x6e756c6c;
    case json::Value::value_t::boolean:
      return v.get<bool>() ? 0x74727565 : 0x66616c73;
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float: {
      // Equal numbers must hash alike whatever their kind: whole numbers in
      // the 64-bit range hash as integers, everything else by its bits.
      const long double x = exact(v);
      if (std::floor(x) == x && x >= -9223372036854775808.0L && x < 18446744073709551616.0L) {
        if (x < 0) return std::hash<int64_t>{}(static_cast<int64_t>(x));
        return std::hash<uint64_t>{}(static_cast<uint64_t>(x));
      }
      return std::hash<double>{}(static_cast<double>(x));
    }
    case json::Value::value_t::string:
      return std::hash<std::string>{}(v.get_ref<const std::string&>());
    case json::Value::value_t::array: {
      size_t seed = 0x61727261;
      for (const auto& item : v) seed = mix(seed, value_hash(item));
      return seed;
    }
    case json::Value::value_t::object: {
      // Member order must not matter: combine member hashes commutatively.
      size_t sum = 0x6f626a65;
      for (const auto& [key, value] : v.items()) {
        sum += mix(std::hash<std::string>{}(key), value_hash(value));
      }
      return sum;
    }
    default:
      return 0;
  }
}

bool depth_within(const json::Value& v, size_t max_depth) {
  std::vector<std::pair<const json::Value*, size_t>> stack{{&v, 0}};
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    if (!node->is_structured()) continue;
    if (depth + 1 > max_depth) return false;
    for (const auto& child : *node) {
      if (child.is_structured()) stack.emplace_back(&child, depth + 1);
    }
  }
  return true;
}

}  // namespace kiv::tools
