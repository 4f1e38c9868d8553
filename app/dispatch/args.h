// Decoding of one command argument from the invocation's JSON object. Each
// argument type has an `ArgReader<T>`; owners of records add their own
// specialisation next to the record.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kiv::app {

// A string usable as a template argument (record and enumeration names).
template <std::size_t N>
struct FixedString {
  char text[N]{};
  constexpr FixedString(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// `read(value)` yields the decoded argument or the reason it was refused.
template <class T>
struct ArgReader;

template <>
struct ArgReader<std::string> {
  static std::expected<std::string, std::string> read(const json::Value& v);
};

template <>
struct ArgReader<bool> {
  static std::expected<bool, std::string> read(const json::Value& v);
};

template <>
struct ArgReader<std::uint32_t> {
  static std::expected<std::uint32_t, std::string> read(const json::Value& v);
};

template <>
struct ArgReader<std::int64_t> {
  static std::expected<std::int64_t, std::string> read(const json::Value& v);
};

// A text of at most MaxBytes bytes: a longer one is refused like any other
// undecodable argument, before the command runs, instead of being stored.
template <std::size_t MaxBytes>
struct BoundedText {
  std::string value;
};

// "invalid length <found>, expected <expected>".
std::string invalid_length(std::size_t found, std::string_view expected);

template <std::size_t MaxBytes>
struct ArgReader<BoundedText<MaxBytes>> {
  static std::expected<BoundedText<MaxBytes>, std::string> read(const json::Value& v) {
    auto text = ArgReader<std::string>::read(v);
    if (!text) return std::unexpected(std::move(text.error()));
    if (text->size() > MaxBytes) {
      return std::unexpected(invalid_length(
          text->size(), "a string of at most " + std::to_string(MaxBytes) + " bytes"));
    }
    return BoundedText<MaxBytes>{std::move(*text)};
  }
};

// Any JSON value, null included.
template <>
struct ArgReader<json::Value> {
  static std::expected<json::Value, std::string> read(const json::Value& v) { return v; }
};

// A JSON array read item by item; the first refused item refuses it.
template <class T>
std::expected<std::vector<T>, std::string> read_sequence(const json::Value& v) {
  if (!v.is_array()) {
    return std::unexpected("invalid type: " + json::describe_found(v) + ", expected a sequence");
  }
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto one = ArgReader<T>::read(item);
    if (!one) return std::unexpected(std::move(one.error()));
    out.push_back(std::move(*one));
  }
  return out;
}

template <class T>
struct ArgReader<std::vector<T>> {
  static std::expected<std::vector<T>, std::string> read(const json::Value& v) {
    return read_sequence<T>(v);
  }
};

// A record whose owner has not built its reader yet: an object (or the
// record's array form) is taken as it is, anything else refused.
template <FixedString Name>
struct PendingRecord {
  json::Value value;
};

template <FixedString Name>
struct ArgReader<PendingRecord<Name>> {
  static std::expected<PendingRecord<Name>, std::string> read(const json::Value& v) {
    if (v.is_object() || v.is_array()) return PendingRecord<Name>{v};
    return std::unexpected("invalid type: " + json::describe_found(v) + ", expected struct " +
                           std::string(Name.view()));
  }
};

std::string unknown_variant(std::string_view found,
                            std::initializer_list<std::string_view> variants);

// A string enumeration given by its JSON values; `index` is the position of
// the value in the list.
template <FixedString Name, FixedString... Variants>
struct Choice {
  std::size_t index = 0;
  std::string_view value() const {
    static constexpr std::array<std::string_view, sizeof...(Variants)> names{Variants.view()...};
    return names[index];
  }
};

template <FixedString Name, FixedString... Variants>
struct ArgReader<Choice<Name, Variants...>> {
  static std::expected<Choice<Name, Variants...>, std::string> read(const json::Value& v) {
    if (!v.is_string()) {
      return std::unexpected("invalid type: " + json::describe_found(v) + ", expected enum " +
                             std::string(Name.view()));
    }
    const auto& text = v.get_ref<const std::string&>();
    static constexpr std::array<std::string_view, sizeof...(Variants)> names{Variants.view()...};
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) return Choice<Name, Variants...>{i};
    }
    return std::unexpected(unknown_variant(text, {Variants.view()...}));
  }
};

}  // namespace kiv::app
