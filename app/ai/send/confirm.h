// The review card's confirmation of an AI draft: the exact request the
// user approved, checked by the back end on the blocking pool, answered
// with the token the later send must present.
#pragma once

#include <string_view>

#include "app/app_state.h"
#include "app/envelope.h"
#include "mail-ai/send/send_request.h"
#include "platform/async_runtime.h"

namespace kiv::app {

inline constexpr std::string_view kAiTaskEnded = "AI task ended without a confirmed result";

namespace commands {

// {"ok":true,"data":"<uuid>"} or the back end's refusal, redacted.
platform::Task<Envelope> ai_confirm_draft(AppState& state, ai::SendRequest req);

}  // namespace commands
}  // namespace kiv::app
