// New mail of mail-center mailboxes: a background task fetches, once a
// minute, every active mailbox's first page of sent outbound mail (so the
// offline cache knows whom the user writes to) and its first inbox page;
// every first inbox page that comes back live, from this task or from the
// web UI's `center_request`, is scanned, and its new unread messages go to
// the notifier. The notification cursor decides what is new.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/center/cache.h"
#include "app/center/center_request.h"
#include "app/center/runtime.h"
#include "app/dispatch/app_handle.h"
#include "app/sync/engine.h"
#include "app/sync/notify_cursor.h"
#include "platform/async_runtime.h"

namespace kiv::app::sync {

inline constexpr std::chrono::seconds kCenterPollPeriod{60};

// "center:" + account id + ":" + connection id.
std::string center_cursor_id(std::string_view account_id, std::string_view connection_id);

// A live answer to GET "/messages" whose query names are among "folder",
// "page" and "page_size", "folder" absent or "inbox", "page" absent or "1".
bool center_page_qualifies(const center::CenterRequest& request, const center::Cached& answer);

// The cursor entries and candidates of the page's items that the account's
// inbox holds, in page order.
struct CenterPageItems {
  std::vector<CursorEntry> entries;
  std::vector<NotifyCandidate> candidates;
};
CenterPageItems center_page_items(const json::Value& data, std::string_view account_id,
                                  std::string_view email);

// The scan: reports nothing and calls the notifier on every path (with an
// empty list when nothing is new).
platform::Task<void> center_notify_new_mail_poll(std::string account_id, AppState& state,
                                                 AppHandle& app, center::CenterRequest request,
                                                 center::Cached answer);
platform::Task<void> center_notify_new_mail_poll(std::string account_id, AppState& state,
                                                 AppHandle& app, center::CenterRequest request,
                                                 center::Cached answer, NewMailNotifier notify);

// One pass: the account list read afresh, every request built before the
// first is sent, then sent one at a time; failures are skipped silently.
platform::Task<void> run_center_poll_pass(AppState& state, AppHandle& app, center::Runtime& runtime,
                                          NewMailNotifier notify);

// Time as the poll sees it; tests turn it by hand.
struct CenterPollClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  // Completes at `deadline` (at once when it has passed).
  std::function<platform::Task<void>(std::chrono::steady_clock::time_point)> sleep_until =
      [](std::chrono::steady_clock::time_point deadline) {
        return platform::AsyncRuntime::sleep_for(deadline - std::chrono::steady_clock::now());
      };
  // Tests end the task after some passes; the program's never ends.
  std::function<bool()> keep_going = [] { return true; };
};

// The poll task: a pass at once, then one every 60 seconds on a fixed
// schedule; passes that fall behind run back to back until it caught up.
// The handle outlives the task; state and runtime are kept alive by it.
platform::Task<void> watch_center_inboxes(AppHandle& app, std::shared_ptr<AppState> state,
                                          std::shared_ptr<center::Runtime> runtime,
                                          CenterPollClock clock = {},
                                          NewMailNotifier notify = notify_new_mail);

}  // namespace kiv::app::sync
