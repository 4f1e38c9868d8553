// The vendor account commands: sign-in start, cancel and status, sign-out
// and the profile. Each awaits one operation of `AiHooks`.
#pragma once

#include "app/app_state.h"
#include "app/envelope.h"
#include "base/json_value.h"
#include "mail-ai/ai_hooks.h"
#include "platform/async_runtime.h"

namespace kiv::app {

json::Value login_status_to_json(const ai::LoginStatus& status);
// The five members in order, absent ones as null.
json::Value account_profile_to_json(const ai::AccountProfile& profile);

namespace commands {

platform::Task<Envelope> ai_login_start(AppState& state);
platform::Task<Envelope> ai_login_cancel(AppState& state);
platform::Task<Envelope> ai_login_status(AppState& state);
platform::Task<Envelope> ai_logout(AppState& state);
platform::Task<Envelope> ai_account_me(AppState& state);

}  // namespace commands
}  // namespace kiv::app
