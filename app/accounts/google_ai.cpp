/*
 * Serialises Google AI work behind one lock and clears an account's grant from the settings, the
 * token cache and the credential store, in that order. The first failure ends the clearing, and
 * removals already made stay made. The two refresh functions touch no state.
 */
#include "app/accounts/google_ai.h"

#include "app/app_state.h"
#include "app/secrets.h"
#include "mail-core/store/settings.h"

namespace kiv::app {

AsyncFifoLock& google_ai_lock() {
  // Built on first use and shared by every caller, which is what makes the lock process-wide.
  static AsyncFifoLock lock;
  return lock;
}

platform::Task<GoogleAiGuard> lock_google_ai() { return google_ai_lock().acquire(); }

platform::Task<std::expected<void, mail::MailError>> forget_google_ai_authorization(
    AppState& state, std::string account_id) {
  const std::string agent_key = std::string(kGoogleAgentPrefix) + account_id;
  {
    // This scope releases the store lock before the credential removal below suspends the
    // coroutine.
    auto guard = state.store.lock();
    if (!guard) co_return std::unexpected(mail::MailError::internal("storage lock"));
    auto deleted = store::store_delete_setting(
        **guard, std::string(store::kGoogleAgentGrantPrefix) + account_id);
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  }
  if (auto removed = state.access_token_cache.remove(agent_key); !removed) {
    co_return std::unexpected(std::move(removed.error()));
  }
  auto removing = state.secrets->remove(agent_key);
  auto result = co_await std::move(removing);
  if (!result) co_return std::unexpected(secret_store_mail_error(result.error()));
  co_return std::expected<void, mail::MailError>{};
}

platform::Task<std::expected<std::string, mail::MailError>> refresh_google_ai_token(
    AppState&, const mail::AccountConfig&) {
  co_return std::unexpected(mail::MailError::auth(std::string(mail::kGmailNotSupported)));
}

platform::Task<void> refresh_google_ai_tokens(AppState&) { co_return; }

}  // namespace kiv::app
