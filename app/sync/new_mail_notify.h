// Announcing new mail of one account: the strictness in force, the
// selection, then one desktop notification and one "mail://new" event per
// selected message.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/app_handle.h"
#include "mail-ai/classify/notify_rules.h"
#include "platform/async_runtime.h"

namespace kiv::app {
struct AppState;
}

namespace kiv::app::sync {

// The title of a notification whose sender is blank.
inline constexpr std::string_view kNewMailTitle = "新邮件";

// Title: the sender as given, or "新邮件" when it is empty or blank.
std::string new_mail_title(std::string_view from_addr);

// Background work: every failure is silent. Without a notification service
// nothing is shown and no event is sent.
platform::Task<void> notify_new_mail(AppState& state, AppHandle& app, std::string account_id,
                                     std::vector<ai::NotifyCandidate> candidates);

}  // namespace kiv::app::sync
