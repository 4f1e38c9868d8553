/*
 * Turns a JSON value into a `CenterRequest` and back into text. The reader stops at the first
 * problem, in a fixed order: the outer type, an unknown member, then method, path, query and body.
 * In the written form the map already orders the query, and the body's objects are sorted at every
 * depth, so requests that differ only in member order give the same text and therefore the same
 * cache key. Nothing here keeps state between calls.
 */
#include "app/center/center_request.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace kiv::center {
namespace {

constexpr std::string_view kRequestMembers[] = {"method", "path", "query", "body"};

std::string request_unknown_field(std::string_view key) {
  return "unknown field `" + std::string(key) +
         "`, expected one of `method`, `path`, `query`, `body`";
}

}  // namespace

std::string_view method_name(RequestMethod method) {
  switch (method) {
    case RequestMethod::GET:
      return "GET";
    case RequestMethod::POST:
      return "POST";
    case RequestMethod::PATCH:
      return "PATCH";
  }
  return "GET";
}

std::expected<CenterRequest, std::string> read_center_request(const json::Value& value) {
  if (!value.is_object()) {
    return std::unexpected("invalid type: " + json::describe_found(value) +
                           ", expected struct Request");
  }
  // Unknown members are looked for before the required ones, so {"metod":"GET"} is refused for
  // `metod` and not for the missing `method`.
  for (const auto& [key, member] : value.items()) {
    if (std::find(std::begin(kRequestMembers), std::end(kRequestMembers), key) ==
        std::end(kRequestMembers)) {
      return std::unexpected(request_unknown_field(key));
    }
  }
  CenterRequest request;
  const json::Value* method = json::find_member(value, "method");
  if (!method) return std::unexpected("missing field `method`");
  if (!method->is_string()) {
    return std::unexpected("invalid type: " + json::describe_found(*method) +
                           ", expected enum RequestMethod");
  }
  const auto& name = method->get_ref<const std::string&>();
  if (name == "GET") {
    request.method = RequestMethod::GET;
  } else if (name == "POST") {
    request.method = RequestMethod::POST;
  } else if (name == "PATCH") {
    request.method = RequestMethod::PATCH;
  } else {
    return std::unexpected(app::unknown_variant(name, {"GET", "POST", "PATCH"}));
  }
  const json::Value* path = json::find_member(value, "path");
  if (!path) return std::unexpected("missing field `path`");
  if (!path->is_string()) {
    return std::unexpected("invalid type: " + json::describe_found(*path) + ", expected a string");
  }
  request.path = path->get<std::string>();
  // An absent query leaves the map empty, but a null one is refused because null is not an object.
  // The body differs: there null counts as absent.
  if (const json::Value* query = json::find_member(value, "query")) {
    if (!query->is_object()) {
      return std::unexpected("invalid type: " + json::describe_found(*query) + ", expected a map");
    }
    for (const auto& [key, item] : query->items()) {
      if (!item.is_string()) {
        return std::unexpected("invalid type: " + json::describe_found(item) +
                               ", expected a string");
      }
      request.query[key] = item.get<std::string>();
    }
  }
  if (const json::Value* body = json::find_member(value, "body"); body && !body->is_null()) {
    request.body = *body;
  }
  return request;
}

// Drops one leading "+", then accumulates digits: "+7" and "007" both give 7, while "", "+", "++7"
// and "-1" give none.
std::optional<std::uint64_t> read_center_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication so that `value` never wraps. The maximum is
    // 18446744073709551615: at 1844674407370955161 a next digit 5 still fits, and a 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Recurses through arrays, whose order is kept because it carries meaning, and rebuilds each
// object by inserting its members in sorted order. Other values come back unchanged.
json::Value sorted_json(const json::Value& value) {
  if (value.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& item : value) out.push_back(sorted_json(item));
    return out;
  }
  if (!value.is_object()) return value;
  // The pointers refer to the keys inside `value`, so it must stay untouched until the copy below
  // is done.
  std::vector<const std::string*> names;
  names.reserve(value.size());
  for (const auto& [key, item] : value.items()) names.push_back(&key);
  std::sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) {
    return std::string_view(*a) < std::string_view(*b);
  });
  json::Value out = json::Value::object();
  for (const std::string* name : names) out[*name] = sorted_json(value.at(*name));
  return out;
}

json::Value center_request_to_json(const CenterRequest& request) {
  json::Value out = json::Value::object();
  out["method"] = std::string(method_name(request.method));
  out["path"] = request.path;
  json::Value query = json::Value::object();
  for (const auto& [name, text] : request.query) query[name] = text;
  out["query"] = std::move(query);
  out["body"] = request.body ? *request.body : json::Value(nullptr);
  return out;
}

std::expected<std::string, app::AppError> write_center_request(const CenterRequest& request) {
  json::Value identity = center_request_to_json(request);
  // Replaces the member that is already there, so "body" keeps its place as the last of the four.
  // Without the sort, equal bodies with another member order would be cached under different keys.
  if (request.body) identity["body"] = sorted_json(*request.body);
  // The writer replaces what it cannot write (invalid UTF-8) instead of
  // failing, so the text always comes back.
  return json::write_ordered(identity);
}

}  // namespace kiv::center
