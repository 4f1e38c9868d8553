// `CenterRequest`: one request to the mail center's mailbox interface, as
// the web UI sends it to `center_request` and `center_attachment_save`, with
// its strict reader and its written form (the identity that cache keys hash).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatch/args.h"
#include "app/error.h"
#include "base/json.h"

namespace kiv::center {

enum class RequestMethod { GET, POST, PATCH };

std::string_view method_name(RequestMethod method);

struct CenterRequest {
  RequestMethod method = RequestMethod::GET;
  std::string path;
  // Ordered by name in byte order; a name occurs once.
  std::map<std::string, std::string> query;
  // None when the request has no body (absent or null when read).
  std::optional<json::Value> body;

  bool operator==(const CenterRequest&) const = default;
};

// An object with exactly the members "method" ("GET", "POST" or "PATCH"),
// "path" (a string), "query" (optional, an object of strings) and "body"
// (optional, any value; null is none). The error is the reason it was
// refused.
std::expected<CenterRequest, std::string> read_center_request(const json::Value& value);

// The request as a value: the four members in order, "query" {} when empty,
// "body" null when there is none.
json::Value center_request_to_json(const CenterRequest& request);

// Compact JSON: "method", "path", "query" (names in byte order), "body"
// (object members in byte order at every depth, or null). A failure is
// INVALID_ARGUMENT "邮件中心操作失败，请重试。".
std::expected<std::string, app::AppError> write_center_request(const CenterRequest& request);

// A query value or path segment as a number: an optional "+", then decimal
// digits only, at most 64 bits; none otherwise.
std::optional<std::uint64_t> read_center_number(std::string_view text);

// Members of every object at every depth in ascending byte order of names.
json::Value sorted_json(const json::Value& value);

}  // namespace kiv::center

namespace kiv::app {

template <>
struct ArgReader<center::CenterRequest> {
  static std::expected<center::CenterRequest, std::string> read(const json::Value& v) {
    return center::read_center_request(v);
  }
};

}  // namespace kiv::app
