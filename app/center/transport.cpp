/*
 * Carries one mail-center request from preparation to the decoded "data" value. The client's
 * options are copied into the request, the exchange runs on the blocking pool, and
 * center_answer_of then separates exchanges that got a status from those that did not.
 * read_center_response and decode_center_data reduce the answer to a value or to one CenterCode.
 * Failures leave as center_error values, whose text depends on the code alone.
 */
#include "app/center/transport.h"

#include <utility>

#include "app/center/origin.h"

namespace kiv::center {
namespace {

constexpr std::string_view kNetworkMessage = "无法连接邮件中心；已保存的内容仍可离线查看。";
constexpr std::string_view kAuthMessage = "邮件中心登录已失效，请重新连接。";
constexpr std::string_view kAccessMessage = "邮箱权限已变更，请重新连接并选择有权限的邮箱。";
constexpr std::string_view kNotFoundMessage = "邮件或附件不存在，请刷新列表。";
constexpr std::string_view kConflictMessage =
    "草稿已在其他窗口修改，已保留本地内容，请核对后再保存。";

std::string_view center_code_message(CenterCode code) {
  switch (code) {
    case CenterCode::network:
      return kNetworkMessage;
    case CenterCode::auth_required:
      return kAuthMessage;
    case CenterCode::access_denied:
      return kAccessMessage;
    case CenterCode::not_found:
      return kNotFoundMessage;
    case CenterCode::conflict:
      return kConflictMessage;
    // protocol, unavailable, too_large, storage and invalid_argument share the retry text; a new
    // code lands here too unless it gets a case.
    default:
      return kCenterRetryMessage;
  }
}

CenterCode code_of_status(long status) {
  switch (status) {
    case 401:
      return CenterCode::auth_required;
    case 403:
      return CenterCode::access_denied;
    case 404:
      return CenterCode::not_found;
    case 409:
      return CenterCode::conflict;
    // A 302, a 429 and a 503 all end here, so callers cannot tell them apart by code.
    default:
      return CenterCode::unavailable;
  }
}

}  // namespace

std::string_view center_code_text(CenterCode code) {
  switch (code) {
    case CenterCode::network:
      return "MAIL_NETWORK";
    case CenterCode::protocol:
      return "MAIL_PROTOCOL";
    case CenterCode::auth_required:
      return "MAIL_AUTH_REQUIRED";
    case CenterCode::access_denied:
      return "MAIL_ACCESS_DENIED";
    case CenterCode::not_found:
      return "MAIL_NOT_FOUND";
    case CenterCode::conflict:
      return "MAIL_CONFLICT";
    case CenterCode::unavailable:
      return "MAIL_UNAVAILABLE";
    case CenterCode::too_large:
      return "MESSAGE_TOO_LARGE";
    case CenterCode::storage:
      return "STORAGE";
    case CenterCode::invalid_argument:
      return "INVALID_ARGUMENT";
  }
  // Reached only by a value outside the enum. With no default in the switch, the compiler can warn
  // when a new code has no text.
  return "MAIL_UNAVAILABLE";
}

app::AppError center_error(CenterCode code) {
  return app::app_error_new(center_code_text(code), center_code_message(code));
}

bool has_code(const app::AppError& error, CenterCode code) {
  // AppError carries its code as text, so two codes must never share one.
  return error.code == center_code_text(code);
}

std::expected<CenterHttpClient, app::AppError> build_center_http_client() {
  CenterHttpClient client;
  client.options.environment_proxy = true;
  // Only a test build's loopback origin is plain HTTP.
  client.options.https_only = !center_origin().starts_with("http://");
  client.options.connect_timeout = std::chrono::seconds(5);
  client.options.total_timeout = std::chrono::seconds(30);
  client.options.max_body = kCenterMaxBody;
  // An error answer is known by its status; its body is never read.
  client.options.read_error_body = false;
  return client;
}

PreparedCenterRequest prepare_center_request(const CenterHttpClient& client, std::string method,
                                             std::string url) {
  PreparedCenterRequest prepared;
  prepared.http.method = std::move(method);
  prepared.http.url = std::move(url);
  // Copied, so later changes to the client do not reach a request already prepared.
  prepared.options = client.options;
  return prepared;
}

void set_json_body(PreparedCenterRequest& request, const json::Value& body) {
  request.http.body = json::write_ordered(body);
  // Appended, not replaced: a second call on the same request would list Content-Type twice.
  request.http.headers.emplace_back("Content-Type", "application/json");
}

platform::Task<CenterExchange> exchange_center_request(keyring::BlockingExecutor& blocking,
                                                       PreparedCenterRequest request) {
  // The job owns the request, so the pool thread uses nothing from this coroutine's frame while it
  // is suspended.
  std::move_only_function<CenterExchange()> job = [request = std::move(request)]() {
    return platform::http_request(request.http, request.options);
  };
  auto waiting = keyring::await_blocking(blocking, std::move(job));
  CenterExchange exchange = co_await std::move(waiting);
  co_return exchange;
}

std::expected<CenterAnswer, app::AppError> center_answer_of(CenterExchange exchange) {
  CenterAnswer answer;
  if (exchange) {
    answer.status = exchange->status;
    answer.body = std::move(exchange->body);
    return answer;
  }
  const platform::HttpError& error = exchange.error();
  // Without a status there is nothing to map, so these are network errors. A failure that did get
  // a status goes on as an answer with body_fault: a 404 whose body broke off is still reported as
  // not_found.
  if (error.kind == platform::HttpError::Kind::setup ||
      error.kind == platform::HttpError::Kind::no_answer || error.status == 0) {
    return std::unexpected(center_error(CenterCode::network));
  }
  answer.status = error.status;
  answer.body_fault = error.kind;
  return answer;
}

platform::Task<std::expected<CenterAnswer, app::AppError>> send_prepared_center_request(
    keyring::BlockingExecutor& blocking, PreparedCenterRequest request) {
  auto exchanging = exchange_center_request(blocking, std::move(request));
  CenterExchange exchange = co_await std::move(exchanging);
  co_return center_answer_of(std::move(exchange));
}

std::expected<std::string, app::AppError> read_center_response(CenterAnswer answer) {
  // An error answer is known by its status alone; its body is not looked at.
  if (answer.status < 200 || answer.status > 299) {
    return std::unexpected(center_error(code_of_status(answer.status)));
  }
  // center_answer_of leaves the body empty when there is a fault, so without this test a
  // broken-off 200 would pass for an empty success.
  if (answer.body_fault) {
    return std::unexpected(center_error(
        *answer.body_fault == platform::HttpError::Kind::body_too_large ? CenterCode::too_large
                                                                        : CenterCode::network));
  }
  // Exactly 36,000,000 bytes pass and one more is refused, also for an answer that was not read
  // under the client's own max_body.
  if (answer.body.size() > kCenterMaxBody) {
    return std::unexpected(center_error(CenterCode::too_large));
  }
  return std::move(answer.body);
}

std::expected<json::Value, app::AppError> decode_center_data(std::string_view body) {
  json::ParseOptions options;
  options.max_depth = 128;
  auto value = json::parse_strict(body, options);
  if (!value || !value->is_object()) return std::unexpected(center_error(CenterCode::protocol));
  auto data = value->find("data");
  // Only an absent member is refused here; a "data" that is null is found and returned as a value.
  if (data == value->end()) return std::unexpected(center_error(CenterCode::protocol));
  return std::move(*data);
}

std::expected<json::Value, app::AppError> read_center_json(CenterAnswer answer) {
  auto body = read_center_response(std::move(answer));
  if (!body) return std::unexpected(std::move(body.error()));
  return decode_center_data(*body);
}

platform::Task<std::expected<json::Value, app::AppError>> send_center_json(
    keyring::BlockingExecutor& blocking, PreparedCenterRequest request) {
  auto sending = send_prepared_center_request(blocking, std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Only the exchange runs as a pool job; the status check and the JSON decoding happen here, in
  // the resumed task.
  co_return read_center_json(std::move(*answer));
}

}  // namespace kiv::center
