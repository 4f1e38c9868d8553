/*
 * Sends requests to the account service and turns each outcome into either the reply's data or an
 * AiError. The GET, POST and refresh tasks share one path: a transport failure goes through
 * account_error_code, while a body that arrived goes through parse_account_response, which can
 * still find an error inside it. Failures that carry no code from the service, other than a
 * rejected login, are logged in detail while the caller gets a fixed message. The tasks hold the
 * client by reference, so it must outlive them.
 */
#include "mail-ai/account/client.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the coroutines here as
// freed by a mismatched operator delete; the frame's new and delete are
// Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>

#include "base/json.h"
#include "base/log.h"
#include "base/redact.h"

namespace kiv::ai {
namespace {

constexpr std::string_view kRefreshPath = "/api/v1/auth/refresh";

// Gives nullptr for a non-object as well as for a missing name, so lookups can be chained without
// checking each level. The pointer leads into `object` and is good only while that value lives
// unchanged.
const json::Value* account_member(const json::Value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(std::string(name));
  return found == object.end() ? nullptr : &*found;
}

// A duration in its debug form: "None", or "Some(30s)" ("Some(0ns)" for zero).
std::string retry_after_debug(const std::optional<std::uint64_t>& after) {
  if (!after) return "None";
  if (*after == 0) return "Some(0ns)";
  return "Some(" + std::to_string(*after) + "s)";
}

AiError account_error(std::string_view code, std::string_view message) {
  return ai_error_new(code, message);
}

}  // namespace

std::uint64_t SystemClock::now() const {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which would turn into a huge number if cast to
  // unsigned.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

HeaderList build_account_json_headers() { return {{"Content-Type", "application/json"}}; }

HeaderList build_account_auth_headers(std::string_view access_token) {
  return {{"Content-Type", "application/json"},
          {"Authorization", "Bearer " + std::string(access_token)}};
}

// The order of the checks decides the outcome: an "error" member wins over "data", and its mere
// presence, even as null, makes the reply a failure. {"data":{"a":1}} gives {"a":1}, while
// {"ok":true}, {} and an array all give a null value and no error. `path` serves only to label a
// parse failure.
std::expected<json::Value, AiError> parse_account_response(std::string_view path,
                                                           std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed) {
    return std::unexpected(
        account_error("PROTOCOL_ERROR", std::string(path) + ": " + parsed.error().message));
  }
  const json::Value& value = *parsed;
  if (!value.is_object() || value.empty()) return json::Value();
  if (const json::Value* error = account_member(value, "error")) {
    const json::Value* code = account_member(*error, "code");
    const json::Value* message = account_member(*error, "message");
    // Code and message fall back separately: {"error":{"code":"X"}} becomes X with "request
    // failed", and {"error":"down"} becomes PROTOCOL_ERROR with the same text, because a string
    // has no members to look up.
    return std::unexpected(account_error(
        code && code->is_string() ? code->get<std::string>() : std::string("PROTOCOL_ERROR"),
        message && message->is_string() ? message->get<std::string>()
                                        : std::string("request failed")));
  }
  if (const json::Value* data = account_member(value, "data")) return *data;
  return json::Value();
}

std::string transport_error_text(const TransportError& error) {
  using Kind = TransportError::Kind;
  switch (error.kind) {
    case Kind::service:
      return error.message;
    case Kind::unauthorized:
      return "鉴权失败：请检查 API Key";
    case Kind::rate_limited:
      // The wait is appended in its debug form, so 30 seconds ends the text in "Some(30s)" and an
      // unknown wait in "None".
      return "触发限流" + retry_after_debug(error.retry_after);
    case Kind::timeout:
      return "请求超时";
    case Kind::network:
      return "网络错误：" + error.message;
    case Kind::status:
      return "服务端返回 " + std::to_string(error.status) + "：" + error.body;
  }
  // Reached only by a kind that no case above names; the switch has no default, which lets the
  // compiler warn when an enumerator is added.
  return {};
}

std::string account_error_kind_text(const TransportError& error) {
  using Kind = TransportError::Kind;
  switch (error.kind) {
    case Kind::rate_limited:
      return "rate limited (retry after " + retry_after_debug(error.retry_after) + ")";
    case Kind::timeout:
      return "timeout";
    case Kind::network:
      return "transport: " + error.message;
    case Kind::status:
      return "http " + std::to_string(error.status) + ": " + error.body;
    case Kind::unauthorized:
    case Kind::service:
      // These two kinds have no log wording of their own and borrow the display text.
      return "unexpected response: " + transport_error_text(error);
  }
  return {};
}

void log_account_error(std::string_view tag, const TransportError& error) {
  // Server texts pass the redactor: a token echoed back never reaches a log.
  log::line("mail-ai][" + std::string(tag),
            redact::redact_error_text("request failed: " + account_error_kind_text(error)));
}

// Works from the most specific answer to the least: a rejected login, then an error the service
// described, then a fixed message for the kind. Only the last group is logged, so a step moved
// across the log call changes what reaches the log.
AiError account_error_code(std::string_view tag, const TransportError& error) {
  using Kind = TransportError::Kind;
  // Tested before the body is read, so a 401 or 403 gives AUTH_INVALID_TOKEN even when its body
  // carries another code.
  if (error.kind == Kind::unauthorized ||
      (error.kind == Kind::status && (error.status == 401 || error.status == 403))) {
    return account_error("AUTH_INVALID_TOKEN", "登录已失效，请重新登录");
  }
  if (error.kind == Kind::service) return account_error(error.code, error.message);
  if (error.kind == Kind::status) {
    // A failed status may still carry the error envelope. A 409 with {"error":{"code":"X"}}
    // returns X with the default message; a body that is not JSON, or a code that is empty or not
    // a string, falls through to the fixed messages.
    if (auto parsed = json::parse_strict(error.body)) {
      const json::Value* object = account_member(*parsed, "error");
      const json::Value* code = object ? account_member(*object, "code") : nullptr;
      if (object && object->is_object() && code && code->is_string() &&
          !code->get_ref<const std::string&>().empty()) {
        const json::Value* message = account_member(*object, "message");
        return account_error(code->get<std::string>(), message && message->is_string()
                                                           ? message->get<std::string>()
                                                           : std::string("账号服务返回错误"));
      }
    }
  }
  log_account_error(tag, error);
  switch (error.kind) {
    case Kind::rate_limited:
      return account_error("RATE_LIMITED", "请求过于频繁，请稍后重试。");
    case Kind::timeout:
      return account_error("TIMEOUT", "连接超时：请稍后重试。");
    case Kind::network:
      return account_error("NETWORK", "网络错误：请检查网络连接。");
    default:
      break;
  }
  // Only Kind::status gets this far, since the other kinds have returned by now. A 408 or 503
  // without a usable envelope becomes SERVICE_UNAVAILABLE, and a 404 becomes INTERNAL.
  if (error.status == 408 || error.status >= 500) {
    return account_error("SERVICE_UNAVAILABLE", "账号服务暂时不可用，请稍后重试。");
  }
  return account_error("INTERNAL", "操作失败：请稍后重试。");
}

// `path` is taken by value because it is needed again after the await, to label a parse failure.
platform::Task<std::expected<json::Value, AiError>> get_account_json(const AccountClient& client,
                                                                     std::string path) {
  auto body = co_await client.transport->get_request(client.origin + path, {});
  if (!body) co_return std::unexpected(account_error_code("account", body.error()));
  co_return parse_account_response(path, *body);
}

platform::Task<std::expected<json::Value, AiError>> post_account_json(const AccountClient& client,
                                                                      std::string path,
                                                                      json::Value body) {
  auto answer = co_await client.transport->request(client.origin + path,
                                                   build_account_json_headers(), std::move(body));
  if (!answer) co_return std::unexpected(account_error_code("account", answer.error()));
  co_return parse_account_response(path, *answer);
}

// The transport is a separate argument, so a caller can refresh through another instance than
// client.transport; the callers here pass the single-attempt one. Both references must stay valid
// until the task ends.
platform::Task<std::expected<TokenPair, AiError>> refresh_account_tokens(
    const AccountClient& client, const AiHttpTransport& transport, std::string refresh_token) {
  json::Value body = json::Value::object();
  body["refresh_token"] = std::move(refresh_token);
  auto answer = co_await transport.request(client.origin + std::string(kRefreshPath),
                                           build_account_json_headers(), std::move(body));
  if (!answer) co_return std::unexpected(account_error_code("account", answer.error()));
  // A reply without "data" comes back as null rather than as an error, and is then caught below as
  // a missing access_token.
  auto data = parse_account_response(kRefreshPath, *answer);
  if (!data) co_return std::unexpected(std::move(data.error()));
  const json::Value* access = account_member(*data, "access_token");
  if (!access || !access->is_string()) {
    co_return std::unexpected(account_error("PROTOCOL_ERROR", "refresh: missing access_token"));
  }
  const json::Value* refresh = account_member(*data, "refresh_token");
  if (!refresh || !refresh->is_string()) {
    co_return std::unexpected(account_error("PROTOCOL_ERROR", "refresh: missing refresh_token"));
  }
  TokenPair tokens{access->get<std::string>(), refresh->get<std::string>()};
  // Both tokens are handed to the redactor before any caller can receive them, and so before they
  // can turn up in an error text.
  redact::hold_secret(tokens.access_token);
  redact::hold_secret(tokens.refresh_token);
  co_return tokens;
}

}  // namespace kiv::ai
