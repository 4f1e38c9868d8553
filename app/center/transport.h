// What every mail-center exchange shares: the ten error codes with their
// fixed messages, the HTTP client each exchange builds for itself, the
// status map, the body limit while reading, and the "data" member of the
// JSON answer.
//
// Exchanges run on the blocking pool. The client follows no redirect (the
// bearer token stays on its origin), retries nothing, uses the
// environment's proxy variables and never the mail proxy, and keeps curl's
// verbose output off. No token or error detail reaches a message.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "app/error.h"
#include "base/json.h"
#include "kiv-core-keyring/blocking_executor.h"
#include "platform/async_runtime.h"
#include "platform/http_client.h"

namespace kiv::center {

enum class CenterCode {
  network,
  protocol,
  auth_required,
  access_denied,
  not_found,
  conflict,
  unavailable,
  too_large,
  storage,
  invalid_argument,
};

inline constexpr std::string_view kCenterRetryMessage = "邮件中心操作失败，请重试。";

std::string_view center_code_text(CenterCode code);
// The code's one user message; failures never carry details.
app::AppError center_error(CenterCode code);
bool has_code(const app::AppError& error, CenterCode code);

// The largest body a successful answer may have.
inline constexpr std::size_t kCenterMaxBody = 36'000'000;

// A new client for one exchange: 5 s to connect, 30 s for the whole
// exchange including the body.
struct CenterHttpClient {
  platform::HttpOptions options;
};
std::expected<CenterHttpClient, app::AppError> build_center_http_client();

// A request fully prepared and bound to the client that sends it. A URL the
// client cannot use travels along and fails when sent (MAIL_NETWORK).
struct PreparedCenterRequest {
  platform::HttpRequest http;
  platform::HttpOptions options;
};
PreparedCenterRequest prepare_center_request(const CenterHttpClient& client, std::string method,
                                             std::string url);
// Sets the body as JSON text with "Content-Type: application/json".
void set_json_body(PreparedCenterRequest& request, const json::Value& body);

// An answer whose status arrived; its body as far as reading it went.
struct CenterAnswer {
  long status = 0;
  std::string body;
  // How reading the body ended when it did not end well.
  std::optional<platform::HttpError::Kind> body_fault;
};

// The exchange on the blocking pool as the HTTP client ended it.
using CenterExchange = std::expected<platform::HttpResponse, platform::HttpError>;
platform::Task<CenterExchange> exchange_center_request(keyring::BlockingExecutor& blocking,
                                                       PreparedCenterRequest request);
// No status (no connection, TLS, time-out, a request that could not be
// built) is MAIL_NETWORK.
std::expected<CenterAnswer, app::AppError> center_answer_of(CenterExchange exchange);

// Both of the above.
platform::Task<std::expected<CenterAnswer, app::AppError>> send_prepared_center_request(
    keyring::BlockingExecutor& blocking, PreparedCenterRequest request);

// 2xx: the whole body (zero bytes when empty); MESSAGE_TOO_LARGE past
// 36,000,000 bytes; MAIL_NETWORK when the body broke off. Any other status
// by the map: 401, 403, 404, 409 their own codes, the rest MAIL_UNAVAILABLE
// (a redirect included).
std::expected<std::string, app::AppError> read_center_response(CenterAnswer answer);

// The "data" member of a JSON object answer (nesting at most 128 levels);
// anything else is MAIL_PROTOCOL.
std::expected<json::Value, app::AppError> decode_center_data(std::string_view body);

// Reads and decodes: the answer's "data".
std::expected<json::Value, app::AppError> read_center_json(CenterAnswer answer);

// Sends, reads and decodes: the answer's "data".
platform::Task<std::expected<json::Value, app::AppError>> send_center_json(
    keyring::BlockingExecutor& blocking, PreparedCenterRequest request);

}  // namespace kiv::center
