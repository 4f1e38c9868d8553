// The JSON reading and writing that the wire adapters need: a lenient value
// reader, a record reader that refuses repeated and mistyped members with the
// position of the fault, and the compact key-sorted writer for bodies.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_value.h"

// Early return for functions whose error is the reader's text.
#define KIV_TRY(var, expr) \
  auto var = (expr);       \
  if (!var) return std::unexpected(std::move(var).error())

namespace kiv::model::wire_json {

// Reads exactly one JSON value (white space around it allowed). A repeated
// key keeps its last value. The error text names line and column.
std::expected<json::Value, std::string> parse_value(std::string_view text);

// Compact, object keys in ascending byte order at every depth.
std::string write_sorted(const json::Value& value);

// A parsed document that remembers which object members were repeated, so
// record readers can refuse them, and can find the position of any value for
// error texts.
class Document {
 public:
  static std::expected<Document, std::string> parse(std::string_view text);

  const json::Value& root() const { return *root_; }
  bool repeated(const std::string& pointer, std::string_view key) const;
  // "at line L column C" of the value at `pointer` (a JSON Pointer).
  std::string where(const std::string& pointer) const;

 private:
  std::string text_;
  std::unique_ptr<json::Value> root_;
  std::set<std::pair<std::string, std::string>> repeated_;
};

// A value inside a document, with the pointer that locates it.
class Node {
 public:
  Node(const Document& doc, const json::Value& value, std::string pointer)
      : doc_(&doc), value_(&value), pointer_(std::move(pointer)) {}
  static Node root(const Document& doc) { return Node(doc, doc.root(), ""); }

  const json::Value& value() const { return *value_; }
  const std::string& pointer() const { return pointer_; }

  // Errors read "invalid type: null, expected a string at line 1 column 9".
  std::string error(std::string_view what) const;
  std::string type_error(std::string_view expected) const;

  // This node must be an object (`expected` names the record for the error).
  std::expected<void, std::string> require_object(std::string_view expected) const;
  std::expected<void, std::string> require_array(std::string_view expected) const;

  // The member `key` of this object: nothing when missing; a repeated key
  // fails. Null is returned as a node like any other value.
  std::expected<std::optional<Node>, std::string> member(std::string_view key) const;
  // Same, with null treated as missing.
  std::expected<std::optional<Node>, std::string> present(std::string_view key) const;
  Node element(std::size_t index) const;
  std::size_t size() const { return value_->size(); }

  std::expected<std::string, std::string> as_string() const;
  std::expected<std::uint32_t, std::string> as_u32() const;

  // Member readers. "optional": missing or null is absent. "or_empty"/
  // "or_zero": missing gives the default, null is refused. "required":
  // missing is refused.
  std::expected<std::optional<std::string>, std::string> optional_string(
      std::string_view key) const;
  std::expected<std::string, std::string> string_or_empty(std::string_view key) const;
  std::expected<std::string, std::string> required_string(std::string_view key) const;
  std::expected<std::optional<std::uint32_t>, std::string> optional_u32(std::string_view key) const;
  std::expected<std::uint32_t, std::string> required_u32(std::string_view key) const;
  // Missing or null gives 0.
  std::expected<std::uint32_t, std::string> u32_or_zero(std::string_view key) const;

 private:
  const Document* doc_;
  const json::Value* value_;
  std::string pointer_;
};

}  // namespace kiv::model::wire_json
