// The execution journal's listing, the cancellation of one AI operation and
// the reconciliation of one unconfirmed fact, as the web UI reaches them.
#pragma once

#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/center/runtime.h"
#include "app/envelope.h"
#include "platform/async_runtime.h"

namespace kiv::app::commands {

// The current principal's facts; an absent account id lists every resource.
Envelope ai_execution_facts(AppState& state, std::optional<std::string> account_id);
// True once the cancellation is recorded, whether or not it ran.
Envelope ai_execution_cancel(AppState& state, std::string operation_id);
// What became of one unconfirmed fact: a "center-" reference is asked of
// the mail center and its outcome booked, {"reference", "state"}; any other
// goes to the managed service's reconciliation, whose object is answered.
platform::Task<Envelope> ai_execution_reconcile(AppState& state, std::string reference,
                                                center::Runtime& runtime);

}  // namespace kiv::app::commands
