// The new-mail step of a freshly fetched first inbox page of a mail-center
// mailbox: `center_request` and the mail-center poll hand it every answer.
#pragma once

#include <string>

#include "app/app_state.h"
#include "app/center/cache.h"
#include "app/center/center_request.h"
#include "app/dispatch/app_handle.h"
#include "platform/async_runtime.h"

namespace kiv::app::sync {

// Acts only on a live answer to the first inbox page; reports nothing.
// Until the mail-center notifier is built it announces nothing.
platform::Task<void> center_notify_new_mail_poll(std::string account_id, AppState& state,
                                                 AppHandle& app, center::CenterRequest request,
                                                 center::Cached answer);

}  // namespace kiv::app::sync
