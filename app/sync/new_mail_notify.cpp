/*
 * Turns a batch of candidates into desktop notifications and events. The batch passes through the
 * store-backed selection, and whatever survives is announced in the order it came.
 */
#include "app/sync/new_mail_notify.h"

#include "app/app_state.h"
#include "app/sync/engine.h"
#include "app/sync/notify_selection.h"
#include "base/text.h"

namespace kiv::app::sync {

std::string new_mail_title(std::string_view from_addr) {
  if (text::is_blank(from_addr)) return std::string(kNewMailTitle);
  return std::string(from_addr);
}

platform::Task<void> notify_new_mail(AppState& state, AppHandle& app, std::string account_id,
                                     std::vector<ai::NotifyCandidate> candidates) {
  if (candidates.empty()) co_return;
  ai::AiHooks& hooks = *state.ai_hooks;
  auto read = hooks.get_notify_strictness();
  // A failed read of the setting falls back on the back end: smart when it is available, otherwise
  // all.
  const ai::NotifyStrictness strictness =
      read ? *read
           : (hooks.is_ai_available() ? ai::NotifyStrictness::smart : ai::NotifyStrictness::all);
  std::vector<ai::NotifyCandidate> selected =
      filter_new_mail_notifications(state, account_id, std::move(candidates), strictness);
  // The selection has let the store lock go: showing and sending wait for
  // nothing of it.
  for (const ai::NotifyCandidate& c : selected) {
    shell::Notifier* notifier = app.notifier();
    if (notifier == nullptr) continue;
    (void)notifier->notify(new_mail_title(c.fromAddr), c.subject);
    // The result of the notification is discarded, so the event goes out even when showing it
    // reported a failure.
    app.emit(kNewMailEvent, json::Value(c.messageId));
  }
  co_return;
}

}  // namespace kiv::app::sync
