// The execution journal's listing and the cancellation of one AI operation,
// as the web UI reaches them (the reconciliation of a fact: send/reconcile).
#pragma once

#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/envelope.h"

namespace kiv::app::commands {

// The current principal's facts; an absent account id lists every resource.
Envelope ai_execution_facts(AppState& state, std::optional<std::string> account_id);
// True once the cancellation is recorded, whether or not it ran.
Envelope ai_execution_cancel(AppState& state, std::string operation_id);

}  // namespace kiv::app::commands
