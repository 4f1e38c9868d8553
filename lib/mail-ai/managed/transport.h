// The authenticated layer under the program's direct calls to the managed
// AI service: one client per operation, the request headers from the
// signed-in session, and the one token refresh and repeat after the
// service refused the access token. Answers are handed back raw.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.h"
#include "mail-ai/account/account_state.h"
#include "mail-ai/account/session.h"
#include "mail-ai/account/transport.h"
#include "platform/async_runtime.h"

namespace kiv::ai::managed {

inline constexpr std::string_view kNotSignedInMessage = "请先登录 KIV 账号";
inline constexpr std::string_view kSessionExpiredMessage = "登录已失效，请重新登录";

struct ManagedClient {
  // The account API origin without trailing "/".
  std::string origin;
  std::shared_ptr<const AiHttpTransport> transport;
  // The account context, the session lock and the account request lock.
  std::shared_ptr<AccountState> account;
};

// Every trailing "/" dropped.
std::string trim_origin(std::string_view origin);

ManagedClient new_managed_client(const std::shared_ptr<AccountState>& account);

// A copy of the signed-in session; "AUTH_INVALID_TOKEN" as a service error
// when nobody is signed in.
std::expected<StoredSession, TransportError> current_managed_session(const ManagedClient& client);

// "Authorization", then "Idempotency-Key" when a key is given.
HeaderList managed_auth_headers(std::string_view access_token,
                                const std::optional<std::string>& idempotency_key);
// The same, then "X-KIV-Mail-Data-Reviews" with the ids joined by ",",
// present also when there are none.
HeaderList managed_upload_headers(std::string_view access_token,
                                  const std::optional<std::string>& idempotency_key,
                                  const std::vector<std::string>& reviews);

using ManagedAnswer = std::expected<std::string, TransportError>;

// The 2xx body of a GET of origin + path, or the failure.
platform::Task<ManagedAnswer> managed_get(const ManagedClient& client, std::string path);
// The same with a JSON body; `cancel` stops the exchange (see the transport).
platform::Task<ManagedAnswer> managed_post(const ManagedClient& client, std::string path,
                                           json::Value body,
                                           std::optional<std::string> idempotency_key,
                                           std::vector<std::string> reviews,
                                           const std::atomic<bool>* cancel = nullptr);

// New tokens for `old`, rotated through the stored session: a failed save
// still puts the new pair in memory (the service has retired the old one)
// and is then returned as the save's error.
platform::Task<std::expected<StoredSession, TransportError>> refresh_managed_session(
    const ManagedClient& client, StoredSession old);

// A second refusal after the refresh is "AUTH_INVALID_TOKEN".
ManagedAnswer map_repeated_unauthorized(ManagedAnswer outcome);

}  // namespace kiv::ai::managed
