/*
 * Exposes the vendor account operations as commands that answer with an envelope. Each command
 * calls the AI hooks held in the application state, then turns the result into JSON or the error
 * into a failure envelope. The login status and the profile have their own converters, which fix
 * the shape the receiver sees.
 */
#include "app/ai/account/account.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the coroutines here as
// freed by a mismatched operator delete; the frame's new and delete are
// Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kiv::app {
namespace {

// The hook's code and message pass through unchanged, so callers see the codes the hooks chose.
Envelope account_failure(const ai::AiError& error) {
  return Envelope::failure(AppError(error.code, error.message));
}

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

}  // namespace

// The signed-out state is a bare string, while the other two are objects with one key, such as
// {"pendingBrowser": {"expires_at": 1700}}. A reader must accept both forms.
json::Value login_status_to_json(const ai::LoginStatus& status) {
  switch (status.kind) {
    case ai::LoginStatus::Kind::logged_out:
      return "loggedOut";
    case ai::LoginStatus::Kind::pending_browser: {
      json::Value pending = json::Value::object();
      pending["expires_at"] = status.expires_at;
      json::Value v = json::Value::object();
      v["pendingBrowser"] = std::move(pending);
      return v;
    }
    case ai::LoginStatus::Kind::logged_in: {
      json::Value v = json::Value::object();
      // The empty object is deliberate in the format: the key alone carries the state.
      v["loggedIn"] = json::Value::object();
      return v;
    }
  }
  // Reached only by a value outside the enumeration, which then reads as signed out.
  return "loggedOut";
}

json::Value account_profile_to_json(const ai::AccountProfile& profile) {
  json::Value v = json::Value::object();
  v["email_bound"] = profile.email_bound;
  v["portal_url"] = optional_text(profile.portal_url);
  v["email"] = optional_text(profile.email);
  v["display_name"] = optional_text(profile.display_name);
  v["avatar_url"] = optional_text(profile.avatar_url);
  return v;
}

namespace commands {

platform::Task<Envelope> ai_login_start(AppState& state) {
  // This copy of the shared pointer keeps the hooks alive while the coroutine is suspended, even
  // if the state's own pointer changes meanwhile.
  std::shared_ptr<ai::AiHooks> hooks = state.ai_hooks;
  auto started = co_await hooks->start_account_login();
  if (!started) co_return account_failure(started.error());
  json::Value data = json::Value::object();
  data["loginUrl"] = started->login_url;
  data["expiresIn"] = started->expires_in;
  co_return Envelope::success(std::move(data));
}

platform::Task<Envelope> ai_login_cancel(AppState& state) {
  // The hook's call reports nothing back, so the answer is true whether or not a sign-in was
  // pending.
  state.ai_hooks->cancel_account_login();
  co_return Envelope::success(true);
}

platform::Task<Envelope> ai_login_status(AppState& state) {
  co_return Envelope::success(login_status_to_json(state.ai_hooks->get_login_status()));
}

platform::Task<Envelope> ai_logout(AppState& state) {
  std::shared_ptr<ai::AiHooks> hooks = state.ai_hooks;
  auto done = co_await hooks->sign_out_account();
  if (!done) co_return account_failure(done.error());
  co_return Envelope::success(true);
}

platform::Task<Envelope> ai_account_me(AppState& state) {
  std::shared_ptr<ai::AiHooks> hooks = state.ai_hooks;
  auto profile = co_await hooks->get_account_profile();
  if (!profile) co_return account_failure(profile.error());
  co_return Envelope::success(account_profile_to_json(*profile));
}

}  // namespace commands
}  // namespace kiv::app
