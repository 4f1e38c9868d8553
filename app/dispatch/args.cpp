/*
 * Decodes strings, booleans and integers from JSON and words the reasons for refusal. The readers
 * check the JSON type before taking the value and convert nothing across types, so the string "5"
 * is not accepted as a number. Integers are also checked against the target's range, and a failure
 * comes back as text rather than as an exception.
 */
#include "app/dispatch/args.h"

#include <fmt/format.h>

#include <limits>

namespace kiv::app {

std::string unknown_variant(std::string_view found,
                            std::initializer_list<std::string_view> variants) {
  std::string out = fmt::format("unknown variant `{}`, expected ", found);
  if (variants.size() > 2) out += "one of ";
  std::size_t i = 0;
  for (auto name : variants) {
    // Two names give "`a` or `b`"; three give "one of `a`, `b`, `c`".
    if (i > 0) out += variants.size() == 2 ? " or " : ", ";
    out += fmt::format("`{}`", name);
    ++i;
  }
  return out;
}

std::string invalid_length(std::size_t found, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", found, expected);
}

std::expected<std::string, std::string> ArgReader<std::string>::read(const json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::unexpected("invalid type: " + json::describe_found(v) + ", expected a string");
}

std::expected<bool, std::string> ArgReader<bool>::read(const json::Value& v) {
  if (v.is_boolean()) return v.get<bool>();
  return std::unexpected("invalid type: " + json::describe_found(v) + ", expected a boolean");
}

std::expected<std::uint32_t, std::string> ArgReader<std::uint32_t>::read(const json::Value& v) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    // Tested before narrowing: 4294967295 passes, while 4294967296 would otherwise be cut to 0.
    if (n <= kMax) return static_cast<std::uint32_t>(n);
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", n));
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    // Negative values end here, so -1 is refused by value, not by type.
    if (n >= 0 && static_cast<std::uint64_t>(n) <= kMax) return static_cast<std::uint32_t>(n);
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", n));
  }
  return std::unexpected("invalid type: " + json::describe_found(v) + ", expected u32");
}

std::expected<std::int64_t, std::string> ArgReader<std::int64_t>::read(const json::Value& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    // Values from 9223372036854775808 up would turn negative in the cast.
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(n);
    }
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", n));
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::unexpected("invalid type: " + json::describe_found(v) + ", expected i64");
}

}  // namespace kiv::app
