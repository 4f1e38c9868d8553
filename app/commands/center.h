// Command bodies of the mail-center sign-in and of the relayed mailbox
// requests.
#pragma once

#include <string>

#include "app/app_state.h"
#include "app/center/center_request.h"
#include "app/center/runtime.h"
#include "app/dispatch/app_handle.h"
#include "app/envelope.h"
#include "platform/async_runtime.h"

namespace kiv::center {

// {"flow","verificationUrl","userCode"} for the mail center at `origin`.
platform::Task<app::Envelope> center_auth_start(Runtime& runtime, platform::AsyncRuntime& async,
                                                std::string origin);

// {"status":"pending"} until the user confirmed; then the stored
// connection and its mailboxes.
platform::Task<app::Envelope> center_auth_poll(app::AppState& state, Runtime& runtime,
                                               std::string flow);

// One mailbox request of the web UI: the `Cached` answer, live or offline.
platform::Task<app::Envelope> center_request(app::AppHandle& app, app::AppState& state,
                                             Runtime& runtime, std::string account_id,
                                             CenterRequest request);

// Whether the request, answered as given, asks for a product-activity
// report: a message opened, or mail sent.
bool center_request_reports_activity(const CenterRequest& request, bool offline);

}  // namespace kiv::center
