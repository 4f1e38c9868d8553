// Device-code sign-in to the mail center with PKCE, and the pieces every
// exchange shares: the origin check, the bearer token of a connection and
// the list of mailboxes a signed-in subject may use.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/center/connection.h"
#include "app/center/runtime.h"
#include "app/envelope.h"
#include "app/error.h"
#include "base/json.h"
#include "kiv-core-keyring/blocking_executor.h"
#include "platform/async_runtime.h"

namespace kiv::center {

// A flow lives this long by the program's own clock.
inline constexpr std::chrono::seconds kCenterFlowLifetime{300};

// One mailbox a signed-in subject may use, as the mail center lists it.
struct Mailbox {
  std::string address;
  std::string name;
  bool enabled = false;

  bool operator==(const Mailbox&) const = default;
};

json::Value mailbox_to_json(const Mailbox& mailbox);
// An array of objects with a string "address", a string "name" and a
// boolean "enabled" (other members ignored); anything else MAIL_PROTOCOL.
std::expected<std::vector<Mailbox>, app::AppError> read_mailboxes(const json::Value& data);

// The origin in force, compared byte for byte; anything else is
// INVALID_ARGUMENT.
std::expected<std::string, app::AppError> check_center_origin(std::string_view origin);

// "mail-center:" + origin + ":" + connection id: where the token lives.
std::string center_token_key(const Connection& connection);

// The connection's bearer token from the credential store. A foreign
// origin is INVALID_ARGUMENT (the store is not asked); any failure to read
// it, an absent entry included, MAIL_AUTH_REQUIRED.
platform::Task<std::expected<std::string, app::AppError>> load_center_token(app::AppState& state,
                                                                            Connection connection);

// GET origin + "/api/v1/mail/desktop/mailboxes" with the connection's token.
platform::Task<std::expected<std::vector<Mailbox>, app::AppError>> list_center_mailboxes(
    app::AppState& state, Connection connection);

// PKCE S256: the verifier is two random version-4 UUIDs as 32 hexadecimal
// digits each (64 characters); the challenge the unpadded base64url
// SHA-256 of it (43 characters).
struct CenterPkce {
  std::string verifier;
  std::string challenge;
};
CenterPkce new_center_pkce();
std::string center_pkce_challenge(std::string_view verifier);

// The body of `center_auth_start`: {"flow", "verificationUrl", "userCode"}.
platform::Task<std::expected<json::Value, app::AppError>> start_center_authorization(
    Runtime& runtime, keyring::BlockingExecutor& blocking, std::string origin);

// The body of `center_auth_poll`: {"status":"pending"} or {"status":
// "authorized", "connection", "mailboxes"} once the connection and its
// token are stored.
platform::Task<std::expected<json::Value, app::AppError>> exchange_center_authorization(
    Runtime& runtime, app::AppState& state, std::string flow);

}  // namespace kiv::center
