/*
 * Raises calendar reminders from one long-running coroutine. Each round waits for a tick,
 * refreshes the Google AI tokens, asks ReminderChecks for the events now due and hands them to the
 * desktop notifier and the web UI. ReminderChecks remembers what it has raised, so overlapping
 * query windows do not repeat a reminder. Clock, zone and ticks come in through ports, and the
 * managed state holds the handle that stops the coroutine.
 */
#include "app/ai/contacts/ticker.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/accounts/google_ai.h"
#include "app/ai/contacts/schedule.h"
#include "base/time.h"
#include "mail-core/schedule/recurrence.h"

namespace kiv::app {
namespace {

constexpr std::size_t kOccurrences = 8;

// Seconds since 1970, like start_at: a start of 36000 with 15 minutes' notice gives 35100.
// Widening before the multiplication keeps large minute values from overflowing 32 bits.
int64_t reminder_instant(const store::CalendarEvent& e) {
  return e.start_at - static_cast<int64_t>(e.remind_minutes) * 60;
}

}  // namespace

std::string reminder_title(const store::CalendarEvent& event) {
  return event.title.empty() ? std::string("日程提醒") : event.title;
}

std::string reminder_body(const store::CalendarEvent& event, const mail::LocalZone& zone) {
  std::string body = zone.month_day_time(event.start_at);
  // The location is added only after a time, so an empty time leaves the whole body empty.
  if (!body.empty() && !event.location.empty()) body += " \u00b7 " + event.location;
  return body;
}

std::vector<store::CalendarEvent> ReminderChecks::due(AppState& state, int64_t now,
                                                      const mail::LocalZone& zone) {
  const int64_t lower = now - kReminderWindow;
  // What left the window can no longer come back into it.
  std::erase_if(raised_, [&](const auto& r) { return r.first <= lower; });
  std::vector<store::CalendarEvent> out;
  auto guard = state.store.lock();
  if (!guard) return out;
  // Rows raised before still match the query; reading past them lets the
  // next ones through.
  const auto limit = static_cast<uint32_t>(kRemindersPerCheck + raised_.size());
  auto rows = store::store_list_due_reminders(**guard, now, lower, limit);
  if (!rows) return out;
  for (auto& row : *rows) {
    // Tested before the key is recorded, so a row over the cap stays unmarked and can be raised by
    // a later check.
    if (out.size() >= kRemindersPerCheck) break;
    // The key uses the stored start, before any shift to an occurrence, and must be built before
    // the row is moved. Changing the notice from 15 to 10 minutes turns 35100 into 35400, a new
    // key, so the event can be raised again.
    if (!raised_.emplace(reminder_instant(row), row.id).second) continue;
    store::CalendarEvent event = std::move(row);
    if (!event.rrule.empty()) {
      for (int64_t at : mail::expand_event_occurrences_in(zone, event, now, kOccurrences)) {
        // Takes the first listed occurrence that is not beyond the window; if there is none, the
        // event keeps its stored start.
        if (at > now + kReminderWindow) continue;
        event = with_start(std::move(event), at);
        break;
      }
    }
    out.push_back(std::move(event));
  }
  return out;
}

void raise_reminders(AppHandle& app, const std::vector<store::CalendarEvent>& due,
                     const mail::LocalZone& zone) {
  for (const auto& event : due) {
    // Without a notifier, or when it fails, the web UI still gets the event.
    if (auto* notifier = app.notifier()) {
      (void)notifier->notify(reminder_title(event), reminder_body(event, zone));
    }
    app.emit("ai://reminder", calendar_event_json(event));
  }
}

std::function<platform::Task<void>()> periodic_ticks(std::chrono::steady_clock::duration period) {
  // Shared, so copies of the returned function continue one schedule, which begins at the first
  // call. With a 60-second period the ticks fall at 0, 60 and 120 seconds; a round that takes 10
  // seconds is followed by a 50-second wait.
  auto next = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
  return [next, period]() -> platform::Task<void> {
    if (!*next) *next = std::chrono::steady_clock::now();
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, **next);
    **next += period;
    co_await timer.async_wait(boost::asio::use_awaitable);
  };
}

ReminderTickerPorts default_reminder_ports(std::chrono::steady_clock::duration period) {
  return {
      .now = [] { return std::max<int64_t>(time::unix_seconds_now(), 0); },
      .zone = [] { return mail::LocalZone::machine(); },
      .next_tick = periodic_ticks(period),
  };
}

platform::Task<void> reminder_tick(std::shared_ptr<AppState> state, AppHandle& app,
                                   ReminderTickerPorts ports) {
  ReminderChecks checks;
  co_await refresh_google_ai_tokens(*state);
  // With periodic_ticks this first tick returns at once, so the first check comes one period after
  // the start.
  co_await ports.next_tick();
  for (;;) {
    co_await ports.next_tick();
    co_await refresh_google_ai_tokens(*state);
    // Read anew each round, so a changed machine time zone applies from the next check.
    const mail::LocalZone zone = ports.zone();
    const auto due = checks.due(*state, ports.now(), zone);
    raise_reminders(app, due, zone);
  }
}

void start_reminder_ticker(ManagedState& managed, platform::AsyncRuntime& runtime,
                           std::shared_ptr<AppState> state, AppHandle& app,
                           ReminderTickerPorts ports) {
  // A second start is ignored while a ticker is registered. `app` is kept by reference and must
  // outlive the coroutine.
  if (managed.get<ReminderTicker>()) return;
  auto handle =
      platform::spawn_abortable(runtime, reminder_tick(std::move(state), app, std::move(ports)));
  managed.manage(std::make_shared<ReminderTicker>(ReminderTicker{std::move(handle)}));
}

void stop_reminder_ticker(ManagedState& managed) {
  if (auto ticker = managed.get<ReminderTicker>()) ticker->handle.abort();
}

}  // namespace kiv::app
