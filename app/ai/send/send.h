// The web UI's send of an AI draft: the back end decides on the blocking
// pool, and only an approved request with recipients is delivered (once);
// the answer says what happened: approved (sent), queued at the mail
// center, waiting for the user, or blocked.
#pragma once

#include "app/app_state.h"
#include "app/envelope.h"
#include "mail-ai/send/send_request.h"
#include "platform/async_runtime.h"

namespace kiv::app::commands {

// {"ok":true,"data":<SendOutcome>} or the failure (the back end's
// redacted, the delivery's as it tells).
platform::Task<Envelope> ai_send_draft(AppState& state, ai::SendRequest req);

}  // namespace kiv::app::commands
