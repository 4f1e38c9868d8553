// The envelope of every frame body: Request, Response, Notification and the
// error object, how an incoming body is classified and read, how outgoing
// ones are written, and the identifiers the core mints itself.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json_value.h"

namespace kiv::core {

// A Number id and a String id are different ids even when they read alike.
struct RequestId {
  std::variant<int64_t, std::string> value;

  static RequestId number(int64_t n) { return RequestId{n}; }
  static RequestId string(std::string s) { return RequestId{std::move(s)}; }
  bool operator==(const RequestId&) const = default;
};

struct RpcError {
  int64_t code = 0;
  std::string message;
  std::optional<json::Value> data;
  bool operator==(const RpcError&) const = default;
};

struct Request {
  RequestId id;
  std::string method;
  std::optional<json::Value> params;
  std::optional<std::string> trace;
  bool operator==(const Request&) const = default;
};

struct Response {
  RequestId id;
  std::optional<json::Value> result;
  std::optional<RpcError> error;
  std::optional<std::string> trace;
  bool operator==(const Response&) const = default;
};

struct Notification {
  std::string method;
  std::optional<json::Value> params;
  std::optional<std::string> trace;
  bool operator==(const Notification&) const = default;
};

using IncomingMessage = std::variant<Request, Response, Notification>;

// Classifies and reads one frame body; the error is the reader's diagnostic.
std::expected<IncomingMessage, std::string> decode_incoming(std::string_view body);

// Compact bodies: envelope members in their fixed order, absent members left
// out, every object inside a value with its members in ascending name order.
std::string encode(const Request& request);
std::string encode(const Response& response);
std::string encode(const Notification& notification);

// The one error object the core writes: -32602 "invalid params" with the
// failure text in data's "reason".
RpcError invalid_params_error(std::string_view reason);

// "kiv-", the seconds since 1970 in hex, then (nanoseconds xor a process-wide
// counter) in hex, each at least 8 digits.
std::string mint_core_id();

// The trace of a reply the loop builds itself: the request's when it has a
// non-blank one, else a fresh core id.
std::string reply_trace(const std::optional<std::string>& request_trace);

}  // namespace kiv::core
