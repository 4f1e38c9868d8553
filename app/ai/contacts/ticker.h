// The reminder ticker: once a period it looks for confirmed, unmuted
// events whose reminder time has just come, shows one desktop notification
// each and emits "ai://reminder" with the event. A reminder is raised once:
// the ticker remembers what it raised while that is still in the window.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "app/dispatch/app_handle.h"
#include "app/dispatch/managed_state.h"
#include "mail-core/schedule/local_zone.h"
#include "mail-core/store/calendar.h"
#include "platform/abortable_task.h"
#include "platform/async_runtime.h"

namespace kiv::app {

inline constexpr int64_t kReminderWindow = 120;  // seconds before now still due
inline constexpr uint32_t kRemindersPerCheck = 50;

// "日程提醒" for an untitled event.
std::string reminder_title(const store::CalendarEvent& event);
// "%m-%d %H:%M" of the start in `zone`, then " · " and the location when
// there is one; empty when the start is no calendar time.
std::string reminder_body(const store::CalendarEvent& event, const mail::LocalZone& zone);

// The checks of one ticker with what they raised.
class ReminderChecks {
 public:
  // The events to raise at `now`, earliest start first, at most 50, none
  // raised before; recurring rows carry the occurrence of the next two
  // minutes as their start. A busy or failing store raises nothing.
  std::vector<store::CalendarEvent> due(AppState& state, int64_t now, const mail::LocalZone& zone);

 private:
  std::set<std::pair<int64_t, std::string>> raised_;  // (reminder instant, event id)
};

// Notification (when the shell has the service) and event of each due one.
void raise_reminders(AppHandle& app, const std::vector<store::CalendarEvent>& due,
                     const mail::LocalZone& zone);

struct ReminderTickerPorts {
  std::function<int64_t()> now;           // Unix seconds
  std::function<mail::LocalZone()> zone;  // read at each check
  // Waits for the next tick; the first is due at once.
  std::function<platform::Task<void>()> next_tick;
};

// A tick source of `period`: missed ticks come due at once, one after
// another, until it has caught up.
std::function<platform::Task<void>()> periodic_ticks(std::chrono::steady_clock::duration period);
ReminderTickerPorts default_reminder_ports(
    std::chrono::steady_clock::duration period = std::chrono::seconds(60));

// Token refresh, the first (immediate) tick, then a token refresh and a
// check at each further tick, for as long as the task runs.
platform::Task<void> reminder_tick(std::shared_ptr<AppState> state, AppHandle& app,
                                   ReminderTickerPorts ports);

// The running ticker, kept in the managed state so the end of the program
// can stop it.
struct ReminderTicker {
  platform::AbortHandle handle;
};
void start_reminder_ticker(ManagedState& managed, platform::AsyncRuntime& runtime,
                           std::shared_ptr<AppState> state, AppHandle& app,
                           ReminderTickerPorts ports = default_reminder_ports());
void stop_reminder_ticker(ManagedState& managed);

}  // namespace kiv::app
