// The AI availability and managed-status commands.
#pragma once

#include "app/app_state.h"
#include "app/envelope.h"
#include "base/json_value.h"
#include "mail-ai/ai_hooks.h"
#include "platform/async_runtime.h"

namespace kiv::app {

// The members in their fixed order; empty lists as [].
json::Value managed_status_to_json(const ai::ManagedStatus& status);

namespace commands {

platform::Task<Envelope> ai_available(AppState& state);
platform::Task<Envelope> ai_managed_status(AppState& state);

}  // namespace commands
}  // namespace kiv::app
