/*
 * Signs a user in to the mail center in two steps and lists the mailboxes that sign-in opens.
 * Starting sends a PKCE challenge and records the flow, verifier included, in
 * `runtime.auth_flows`; the exchange is then polled with the flow's id until the answer stops
 * being "pending". It then puts the token in the credential store and the connection in the
 * settings, under a fresh connection id, and drops the flow. `load_center_token` finds the token
 * again by a key built from that connection. The exchange takes its locks in a fixed order:
 * `auth_flows`, `center_lock`, then the store.
 */
#include "app/center/auth.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the larger coroutines
// here as freed by a mismatched operator delete; the frame's new and delete
// are Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

#include "app/accounts/oauth.h"
#include "app/center/origin.h"
#include "app/center/transport.h"
#include "base/log.h"
#include "base/text.h"
#include "base/uuid.h"
#include "mail-core/store/settings.h"

namespace kiv::center {
namespace {

constexpr std::string_view kStartPath = "/api/v1/mail/desktop-auth/start";
constexpr std::string_view kExchangePath = "/api/v1/mail/desktop-auth/exchange";
constexpr std::string_view kMailboxesPath = "/api/v1/mail/desktop/mailboxes";
// Followed by the flow id; the verification URL in the start answer must be exactly origin, this
// and that id.
constexpr std::string_view kConnectPath = "/desktop/connect?flow=";

app::AppError center_fail(CenterCode code) { return center_error(code); }

// Exactly 32 hexadecimal digits, so a hyphenated UUID of 36 characters is refused.
bool is_flow_id(std::string_view flow) {
  if (flow.size() != 32) return false;
  for (char c : flow) {
    if (text::hex_value(c) < 0) return false;
  }
  return true;
}

// The 36-character text of a version-4 UUID less its four hyphens: 32 digits. Two of them make a
// verifier of 64 characters, within the 43 to 128 that PKCE allows.
std::string hex32_uuid() {
  std::string id = uuid::v4();
  std::erase(id, '-');
  return id;
}

}  // namespace

json::Value mailbox_to_json(const Mailbox& mailbox) {
  json::Value v = json::Value::object();
  v["address"] = mailbox.address;
  v["name"] = mailbox.name;
  v["enabled"] = mailbox.enabled;
  return v;
}

// One malformed entry fails the whole list instead of being skipped; an empty array is a valid,
// empty list.
std::expected<std::vector<Mailbox>, app::AppError> read_mailboxes(const json::Value& data) {
  if (!data.is_array()) return std::unexpected(center_fail(CenterCode::protocol));
  std::vector<Mailbox> mailboxes;
  mailboxes.reserve(data.size());
  for (const auto& item : data) {
    const std::string* address = json::find_string(item, "address");
    const std::string* name = json::find_string(item, "name");
    const json::Value* enabled = json::find_member(item, "enabled");
    if (!address || !name || !enabled || !enabled->is_boolean()) {
      return std::unexpected(center_fail(CenterCode::protocol));
    }
    mailboxes.push_back(Mailbox{*address, *name, enabled->get<bool>()});
  }
  return mailboxes;
}

// Hands back an owned copy, so the result does not depend on how long the caller's text lives.
std::expected<std::string, app::AppError> check_center_origin(std::string_view origin) {
  if (origin != center_origin()) return std::unexpected(center_fail(CenterCode::invalid_argument));
  return std::string(origin);
}

// Writing and reading the token both go through this key, so a change to its form leaves tokens
// stored earlier out of reach.
std::string center_token_key(const Connection& connection) {
  return "mail-center:" + connection.origin + ":" + connection.id;
}

// `connection` is taken by value, so the coroutine frame owns it across the suspension; `state` is
// a reference and must outlive the task.
platform::Task<std::expected<std::string, app::AppError>> load_center_token(app::AppState& state,
                                                                            Connection connection) {
  if (auto origin = check_center_origin(connection.origin); !origin) {
    co_return std::unexpected(std::move(origin.error()));
  }
  if (!state.secrets) co_return std::unexpected(center_fail(CenterCode::auth_required));
  auto reading = state.secrets->get(center_token_key(connection));
  auto token = co_await std::move(reading);
  // The credential store's own error is dropped here; the caller learns only that a new sign-in is
  // needed.
  if (!token) co_return std::unexpected(center_fail(CenterCode::auth_required));
  co_return std::move(*token);
}

// The token is loaded first, so a foreign origin or a missing token ends the call before any
// client is built.
platform::Task<std::expected<std::vector<Mailbox>, app::AppError>> list_center_mailboxes(
    app::AppState& state, Connection connection) {
  auto loading = load_center_token(state, connection);
  auto token = co_await std::move(loading);
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto client = build_center_http_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  // Without an executor nothing can be sent, which is reported as a network failure.
  if (!state.blocking) co_return std::unexpected(center_fail(CenterCode::network));
  auto request =
      prepare_center_request(*client, "GET", connection.origin + std::string(kMailboxesPath));
  request.http.headers.emplace_back("Authorization", "Bearer " + *token);
  auto sending = send_center_json(*state.blocking, std::move(request));
  auto data = co_await std::move(sending);
  if (!data) co_return std::unexpected(std::move(data.error()));
  co_return read_mailboxes(*data);
}

std::string center_pkce_challenge(std::string_view verifier) {
  return app::pkce_s256_challenge(verifier);
}

CenterPkce new_center_pkce() {
  CenterPkce pkce;
  pkce.verifier = hex32_uuid() + hex32_uuid();
  // The challenge must come from the final verifier: the exchange later sends the verifier itself,
  // for the mail center to hash and compare.
  pkce.challenge = center_pkce_challenge(pkce.verifier);
  return pkce;
}

platform::Task<std::expected<json::Value, app::AppError>> start_center_authorization(
    Runtime& runtime, keyring::BlockingExecutor& blocking, std::string origin_text) {
  auto origin = check_center_origin(origin_text);
  if (!origin) co_return std::unexpected(std::move(origin.error()));
  CenterPkce pkce = new_center_pkce();
  auto client = build_center_http_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto request = prepare_center_request(*client, "POST", *origin + std::string(kStartPath));
  json::Value body = json::Value::object();
  body["code_challenge"] = pkce.challenge;
  set_json_body(request, body);
  auto sending = send_center_json(blocking, std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(std::move(answer.error()));

  // Both point into `*answer`, which stays in the coroutine frame until the return.
  const std::string* flow = json::find_string(*answer, "flow");
  const std::string* url = json::find_string(*answer, "verification_url");
  const std::string connect = *origin + std::string(kConnectPath);
  // For flow F only the text origin + "/desktop/connect?flow=" + F passes. Another host, an extra
  // parameter or a URL naming a different flow is a protocol error, so the caller is never given
  // such an address to open.
  if (!flow || !url || !url->starts_with(connect) || !is_flow_id(*flow) ||
      *url != connect + *flow) {
    co_return std::unexpected(center_fail(CenterCode::protocol));
  }

  // Locked only after the answer is in, so a slow start request does not hold up polls of other
  // flows.
  auto locking = runtime.auth_flows.lock();
  auto flows = co_await std::move(locking);
  const auto now = runtime.auth_flows.now();
  // Each start clears out flows that have run out. One recorded at 1000 s expires at 1300 s and
  // counts as expired at exactly 1300, the same test the exchange uses.
  std::erase_if(*flows, [now](const auto& entry) { return entry.second.expires_at <= now; });
  const std::string* device_code = json::find_string(*answer, "device_code");
  // Checked before the insertion below, so an answer without a device code records no flow.
  if (!device_code) co_return std::unexpected(center_fail(CenterCode::protocol));
  (*flows)[*flow] =
      CenterAuthFlow{*origin, *device_code, std::move(pkce.verifier), now + kCenterFlowLifetime};
  const std::string* user_code = json::find_string(*answer, "user_code");
  // The flow stays recorded until it expires, as the mail center has it.
  if (!user_code) co_return std::unexpected(center_fail(CenterCode::protocol));
  // The device code and the verifier are left out of the result; they stay in the recorded flow
  // for the exchange.
  json::Value result = json::Value::object();
  result["flow"] = *flow;
  result["verificationUrl"] = *url;
  result["userCode"] = *user_code;
  co_return result;
}

platform::Task<std::expected<json::Value, app::AppError>> exchange_center_authorization(
    Runtime& runtime, app::AppState& state, std::string flow_id) {
  // Held through the exchange, so two polls of one flow never both
  // complete it.
  auto locking = runtime.auth_flows.lock();
  auto flows = co_await std::move(locking);
  auto found = flows->find(flow_id);
  // An unknown flow, an expired one and one already completed look the same to the caller: sign in
  // again.
  if (found == flows->end() || found->second.expires_at <= runtime.auth_flows.now()) {
    co_return std::unexpected(center_fail(CenterCode::auth_required));
  }
  // A copy, so the steps below do not depend on the map entry, which is erased further down.
  const CenterAuthFlow flow = found->second;
  auto client = build_center_http_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  if (!state.blocking) co_return std::unexpected(center_fail(CenterCode::network));
  auto request = prepare_center_request(*client, "POST", flow.origin + std::string(kExchangePath));
  json::Value body = json::Value::object();
  body["flow"] = flow_id;
  body["device_code"] = flow.device_code;
  body["code_verifier"] = flow.code_verifier;
  set_json_body(request, body);
  auto sending = send_center_json(*state.blocking, std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The flow stays in the map on this return, so the next poll can ask again; the lock goes with
  // the coroutine's locals.
  if (const std::string* status = json::find_string(*answer, "status");
      status && *status == "pending") {
    json::Value pending = json::Value::object();
    pending["status"] = "pending";
    co_return pending;
  }
  const std::string* access_token = json::find_string(*answer, "access_token");
  const std::string* subject = access_token ? json::find_string(*answer, "subject") : nullptr;
  if (!access_token || !subject) co_return std::unexpected(center_fail(CenterCode::protocol));

  // Held to the end, so connection changes never interleave with the
  // account commands.
  auto acquiring = runtime.center_lock.acquire();
  auto center_held = co_await std::move(acquiring);
  // The id is new for each completed exchange, so a second sign-in of the same subject adds a
  // connection and does not overwrite the first.
  const Connection connection{uuid::v4(), flow.origin, *subject};
  if (!state.secrets) co_return std::unexpected(center_fail(CenterCode::storage));
  // Token first, connection second: a connection is written to the settings only once its token is
  // stored.
  auto storing = state.secrets->set(center_token_key(connection), *access_token);
  auto stored_token = co_await std::move(storing);
  if (!stored_token) {
    log::line("center_auth_poll", "token could not be stored");
    co_return std::unexpected(center_fail(CenterCode::storage));
  }
  {
    // The guard lives in its own block so that the store lock is free again before the next
    // suspension.
    auto guard = state.store.lock();
    if (!guard) co_return std::unexpected(center_fail(CenterCode::storage));
    auto put =
        store::store_put_setting(**guard, std::string(kCenterConnectionPrefix) + connection.id,
                                 json::write_ordered(connection_to_json(connection)));
    if (!put) {
      log::line("center_auth_poll",
                "connection could not be stored: " + mail::format_mail_error(put.error()));
      co_return std::unexpected(center_fail(CenterCode::storage));
    }
  }
  // Reached only when token and connection are both stored; a failure before this leaves the flow
  // in place. The map's lock is then given up before the mailbox request, while `center_lock`
  // stays held.
  flows->erase(flow_id);
  { auto released = std::move(flows); }

  auto listing = list_center_mailboxes(state, connection);
  auto mailboxes = co_await std::move(listing);
  // The sign-in is already stored here, so a failed listing returns its error but leaves the
  // connection and its token in place.
  if (!mailboxes) co_return std::unexpected(std::move(mailboxes.error()));
  json::Value list = json::Value::array();
  for (const auto& mailbox : *mailboxes) list.push_back(mailbox_to_json(mailbox));
  json::Value result = json::Value::object();
  result["status"] = "authorized";
  result["connection"] = connection_to_json(connection);
  result["mailboxes"] = std::move(list);
  co_return result;
}

}  // namespace kiv::center
