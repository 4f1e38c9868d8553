// The Google AI module as far as this system has it: the process-wide
// Google AI lock that the account commands hold while they change an
// account, and the keys of the three grant stores that deleting an account
// clears. Nothing here ever writes a grant.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/async_fifo_lock.h"
#include "mail-core/account_config.h"
#include "mail-core/mail_error.h"
#include "platform/async_runtime.h"

namespace kiv::app {

struct AppState;

// The credential-store entry and the token-cache entry: "google-agent:" +
// account id; the settings value: store::kGoogleAgentGrantPrefix + id.
inline constexpr std::string_view kGoogleAgentPrefix = "google-agent:";

using GoogleAiGuard = AsyncFifoLock::Guard;

// The one Google AI lock of the process.
AsyncFifoLock& google_ai_lock();
platform::Task<GoogleAiGuard> lock_google_ai();

// Removes the account's Google AI grant: the settings value, the cached
// token under "google-agent:" + id and the stored credential of that name.
// A poisoned store lock is the internal error "storage lock", a poisoned
// token lock "token lock". The caller holds the Google AI lock.
platform::Task<std::expected<void, mail::MailError>> forget_google_ai_authorization(
    AppState& state, std::string account_id);

// No Google AI grant exists to refresh: the authentication error
// "GMAIL_NOT_SUPPORTED" at once, reading, writing and locking nothing.
platform::Task<std::expected<std::string, mail::MailError>> refresh_google_ai_token(
    AppState& state, const mail::AccountConfig& account);

// What the reminder ticker awaits before its work: nothing to refresh.
platform::Task<void> refresh_google_ai_tokens(AppState& state);

}  // namespace kiv::app
