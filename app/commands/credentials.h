// The Google sign-in commands, which this program answers with
// GMAIL_NOT_SUPPORTED (Gmail works only with an app password), and the two
// commands of the Gmail AI consent: its status per qualifying account, and
// granting or revoking it for the model configuration in force.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/dispatch/app_handle.h"
#include "app/dispatch/args.h"
#include "app/envelope.h"
#include "mail-core/model_config.h"
#include "platform/async_runtime.h"

namespace kiv::app {

// An `AiConfig` argument, read as the stored form is read.
template <>
struct ArgReader<mail::AiConfig> {
  static std::expected<mail::AiConfig, std::string> read(const json::Value& v);
};

inline constexpr std::string_view kGrantRefused =
    "Saved AI configuration changed. Review it again before enabling Gmail AI.";
inline constexpr std::string_view kNoAppPasswordAccount = "Gmail app-password account";

namespace commands {

// Both refuse before any browser, network, store or credential work; the
// arguments are decoded and left unused.
platform::Task<Envelope> oauth_gmail_login(AppHandle& app, AppState& state,
                                           std::optional<std::string> client_id,
                                           std::optional<bool> use_proxy);
platform::Task<Envelope> google_ai_authorize(AppState& state, std::string account_id);
// No account is ever authorised: {"ok":true,"data":[]}.
platform::Task<Envelope> google_ai_status(AppState& state);

// {"accounts":[{accountId, email, granted, active}, …]} in list order, under
// the store lock for the whole command.
Envelope gmail_ai_consent_status(AppState& state);
// A consent grants (true), null revokes (false), under the store lock.
Envelope gmail_ai_consent_set(AppState& state, std::string account_id,
                              std::optional<mail::AiConfig> consent);

}  // namespace commands
}  // namespace kiv::app
