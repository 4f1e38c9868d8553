/*
 * Adapts the application state to the interface the outgoing builder reads from. Account lists and
 * consent are read under the store lock, while tokens and passwords come through awaited tasks
 * that take no store lock here. The object holds only a reference to the state, so the state must
 * outlive it and every task it returns.
 */
#include "app/accounts/outgoing_sources.h"

#include "app/accounts/gmail.h"
#include "app/accounts/gmail_consent.h"
#include "app/accounts/oauth.h"
#include "app/app_state.h"
#include "app/secrets.h"
#include "base/time.h"
#include "mail-core/store/accounts.h"

namespace kiv::app {
namespace {

constexpr std::string_view kOutgoingStorageLock = "storage lock";

}  // namespace

std::expected<std::vector<mail::AccountConfig>, mail::MailError>
AppOutgoingSources::list_accounts() {
  // The guard lives until the function returns, so the whole list is read under the lock.
  auto guard = state_.store.lock();
  if (!guard) return std::unexpected(mail::MailError::internal(std::string(kOutgoingStorageLock)));
  return store::store_list_accounts(**guard);
}

std::expected<void, mail::MailError> AppOutgoingSources::ensure_gmail_supported(
    const mail::AccountConfig& account) {
  // The `app::` prefix is needed: without it the name would find this member function and call
  // itself. The same holds for the consent and token calls below.
  return app::ensure_gmail_supported(account);
}

std::expected<bool, mail::MailError> AppOutgoingSources::gmail_ai_consent_granted(
    const mail::AccountConfig& account) {
  auto guard = state_.store.lock();
  if (!guard) return std::unexpected(mail::MailError::internal(std::string(kOutgoingStorageLock)));
  auto consent = app::gmail_ai_consent_granted(**guard, account);
  if (!consent) return std::unexpected(std::move(consent.error()));
  // Only the presence of a consent is reported. A missing or outdated one is false, while a store
  // failure stays an error.
  return consent->has_value();
}

platform::Task<std::expected<std::string, mail::MailError>> AppOutgoingSources::oauth_access_token(
    mail::AccountConfig account) {
  return app::oauth_access_token(state_, std::move(account));
}

platform::Task<std::expected<std::string, mail::MailError>> AppOutgoingSources::stored_secret(
    std::string account_id) {
  // A state without a secret store gives an error here instead of a null dereference.
  if (!state_.secrets) co_return std::unexpected(mail::MailError::internal("no secret store"));
  auto secret = co_await state_.secrets->get(std::move(account_id));
  if (!secret) co_return std::unexpected(secret_store_mail_error(secret.error()));
  co_return std::move(*secret);
}

std::int64_t AppOutgoingSources::now_unix_seconds() { return time::unix_seconds_now(); }

}  // namespace kiv::app
