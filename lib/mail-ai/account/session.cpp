/*
 * Keeps the signed-in session in the client's secret store, one JSON text per origin, and asks the
 * account service who the user is. fetch_account_me ties the parts together: it prefers the stored
 * copy of the session over the caller's, sends the GET, and after a rejection refreshes and
 * rotates the tokens before one second GET. Store access blocks, so the coroutine hands those
 * steps to the runtime's blocking pool. The coroutine and those steps refer to the client without
 * owning it, so the client must outlive the task.
 */
#include "mail-ai/account/session.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the coroutines here as
// freed by a mismatched operator delete; the frame's new and delete are
// Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/json.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/text.h"

namespace kiv::ai {
namespace {

constexpr std::string_view kSessionAccount = "zeb-account-session";
constexpr std::string_view kMePath = "/api/v1/auth/me";

// A 403 counts only when its body carries no KIV_ code: classify_status turns it into unauthorized
// then, and into a service error otherwise, which must not trigger a token refresh.
bool is_rejection(const TransportError& error) {
  return error.kind == TransportError::Kind::unauthorized ||
         (error.kind == TransportError::Kind::status &&
          (error.status == 401 || error.status == 403));
}

// The two tokens are held for redaction from the moment the program has
// them: a service that echoes one back shows it to nobody.
void hold_session_tokens(const StoredSession& session) {
  redact::hold_secret(session.access_token);
  redact::hold_secret(session.refresh_token);
}

}  // namespace

std::string stored_session_account(std::string_view origin) {
  return std::string(kSessionAccount) + ":" + std::string(origin);
}

std::string write_stored_session(const StoredSession& session, std::uint64_t updated_at) {
  json::Value v = json::Value::object();
  v["access_token"] = session.access_token;
  v["refresh_token"] = session.refresh_token;
  v["device_id"] = session.device_id;
  v["user_id"] = session.user_id;
  v["email"] = session.email;
  v["updated_at"] = updated_at;
  return json::write_ordered(v);
}

std::optional<StoredSession> read_stored_session(std::string_view text) {
  json::ParseOptions options;
  options.duplicates = json::Duplicates::defer;
  auto doc = json::parse_document(text, options);
  if (!doc) return std::nullopt;
  // The array form must hold exactly six values, so one of five is refused before any field is
  // read.
  if (doc->root().is_array() && doc->root().size() != 6) return std::nullopt;
  json::RecordReader r(*doc, "StoredSession");
  StoredSession s;
  s.access_token = r.required<std::string>("access_token");
  s.refresh_token = r.required<std::string>("refresh_token");
  s.device_id = r.required<std::string>("device_id");
  s.user_id = r.defaulted<std::string>("user_id", "");
  s.email = r.defaulted<std::string>("email", "");
  (void)r.required<std::uint64_t>("updated_at");
  // The reads above are not checked one by one. The session leaves only after finish accepts the
  // record, which also demands updated_at although its value is dropped.
  if (!r.finish(json::Unknown::ignore)) return std::nullopt;
  return s;
}

std::expected<void, AiError> save_stored_session(const AccountClient& client,
                                                 const StoredSession& session) {
  hold_session_tokens(session);
  const std::string text = write_stored_session(session, client.clock->now());
  if (!client.secrets->set(stored_session_account(client.origin), text)) {
    return std::unexpected(ai_error_new("NEEDS_REAUTH", "无法保存登录会话，请重新登录"));
  }
  return {};
}

// A failed store read, an absent entry, unreadable text and a blank access token all give none, so
// callers cannot tell them apart. A blank refresh token is let through.
std::optional<StoredSession> load_stored_session(const AccountClient& client) {
  auto got = client.secrets->get(stored_session_account(client.origin));
  if (!got || !*got || text::is_blank(**got)) return std::nullopt;
  auto session = read_stored_session(**got);
  if (!session || text::is_blank(session->access_token)) return std::nullopt;
  hold_session_tokens(*session);
  return session;
}

// Lets tokens saved since the caller took its copy win over that copy. Device and email must
// match. An empty current user id accepts whatever id is stored, while "u1" against a stored "u2"
// keeps the caller's session.
StoredSession reconcile_stored_session(const AccountClient& client, const StoredSession& current) {
  auto stored = load_stored_session(client);
  if (stored && stored->device_id == current.device_id && stored->email == current.email &&
      (current.user_id.empty() || stored->user_id == current.user_id)) {
    return *stored;
  }
  return current;
}

std::expected<StoredSession, AiError> rotate_stored_session(const AccountClient& client,
                                                            const StoredSession& current,
                                                            const std::optional<TokenPair>& tokens,
                                                            const SessionKeeper& keep) {
  // When new tokens follow, they replace the stored pair, and what this step still adds is a user
  // id that the store has and the caller lacks.
  StoredSession session = reconcile_stored_session(client, current);
  if (tokens) {
    session.access_token = tokens->access_token;
    session.refresh_token = tokens->refresh_token;
  }
  auto saved = save_stored_session(client, session);
  if (!saved && tokens) log::line("mail-ai][account", "rotated session not saved");
  // The keeper runs on the thread of this call, which under fetch_account_me is a blocking-pool
  // thread, so it must guard what it shares.
  if (keep) keep(session, saved.has_value());
  if (!saved) return std::unexpected(std::move(saved.error()));
  return session;
}

platform::Task<std::expected<json::Value, AiError>> fetch_account_me(const AccountClient& client,
                                                                     StoredSession session,
                                                                     SessionKeeper keep) {
  platform::AsyncRuntime& rt = client.transport->runtime();
  const AccountClient* c = &client;
  auto reconcile = [c, session] { return reconcile_stored_session(*c, session); };
  session = co_await rt.blocking(std::move(reconcile));
  const std::string url = client.origin + std::string(kMePath);
  auto body =
      co_await client.transport->get_request(url, build_account_auth_headers(session.access_token));
  // Other failures skip the refresh and are returned below. The second GET is final: if it is
  // rejected too, its error goes to the caller.
  if (!body && is_rejection(body.error())) {
    auto tokens = co_await refresh_account_tokens(client, *client.transport, session.refresh_token);
    if (!tokens) co_return std::unexpected(std::move(tokens.error()));
    auto rotate = [c, session, pair = *tokens, keep] {
      return rotate_stored_session(*c, session, pair, keep);
    };
    auto rotated = co_await rt.blocking(std::move(rotate));
    if (!rotated) co_return std::unexpected(std::move(rotated.error()));
    session = std::move(*rotated);
    body = co_await client.transport->get_request(url,
                                                  build_account_auth_headers(session.access_token));
  }
  if (!body) co_return std::unexpected(account_error_code("account", body.error()));
  auto data = parse_account_response(kMePath, *body);
  if (!data) co_return std::unexpected(std::move(data.error()));
  const json::Value* user_id = nullptr;
  if (data->is_object()) {
    auto found = data->find("user_id");
    if (found != data->end() && found->is_string()) user_id = &*found;
  }
  if (!user_id || text::is_blank(user_id->get_ref<const std::string&>())) {
    co_return std::unexpected(ai_error_new("PROTOCOL_ERROR", "auth/me: missing user_id"));
  }
  // A copy, because user_id points into data, which is moved out at the end.
  const std::string received = user_id->get<std::string>();
  // An empty id accepts the received one. A mismatch returns before the save below, but tokens
  // rotated above are already stored.
  if (!session.user_id.empty() && session.user_id != received) {
    co_return std::unexpected(
        ai_error_new("ACCOUNT_SUBJECT_MISMATCH", "登录账号已变更，请重新登录"));
  }
  session.user_id = received;
  // Saves even when the id was already known. A failure here hides the service's good answer and
  // returns the store error instead.
  auto save_filled = [c, session] { return save_stored_session(*c, session); };
  auto saved = co_await rt.blocking(std::move(save_filled));
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return std::move(*data);
}

}  // namespace kiv::ai
