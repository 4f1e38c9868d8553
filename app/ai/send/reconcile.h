// The reconciliation of one unconfirmed fact of the execution journal, as
// the web UI reaches it: a mail-center delivery is asked of the mail center,
// any other of the managed service.
#pragma once

#include <string>

#include "app/app_state.h"
#include "app/center/runtime.h"
#include "app/envelope.h"
#include "platform/async_runtime.h"

namespace kiv::app::commands {

// What became of one unconfirmed fact: a "center-" reference is asked of
// the mail center and its outcome booked, {"reference", "state"}; any other
// goes to the managed service's reconciliation, whose object is answered.
platform::Task<Envelope> ai_execution_reconcile(AppState& state, std::string reference,
                                                center::Runtime& runtime);

}  // namespace kiv::app::commands
