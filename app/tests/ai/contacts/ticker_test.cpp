// The reminder ticker on a real store file with a fake clock and tick
// source: each reminder once (later checks and a catch-up burst raise it no
// more), the 50 per check, the texts, recurring rows, and the task's order
// of ticks and checks.
#include "app/ai/contacts/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "app/ai/contacts/schedule.h"
#include "app/shell/services.h"
#include "app/tests/commands/store_state.h"
#include "tests/support/eventually.h"

namespace kiv::app {
namespace ticker_test {

using json::Value;

constexpr int64_t kMinute = 60;
// 2026-03-03T10:00:00 in Europe/Berlin (UTC+1).
constexpr int64_t k1000 = 1772528400;

class Recorder final : public AppHandle {
 public:
  void emit(std::string_view event, const Value& payload) override {
    std::lock_guard held(mutex_);
    events_.emplace_back(std::string(event), payload);
  }
  std::expected<void, std::string> open_url(const std::string&) override { return {}; }
  shell::Notifier* notifier() override { return with_notifier ? &services : nullptr; }

  std::vector<std::pair<std::string, Value>> events() {
    std::lock_guard held(mutex_);
    return events_;
  }
  std::size_t count() {
    std::lock_guard held(mutex_);
    return events_.size();
  }

  shell::FakeServices services;
  bool with_notifier = true;

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, Value>> events_;
};

class Ticker : public testing::StoreStateTest {
 protected:
  void put(std::string id, int64_t start, uint32_t remind = 15, bool confirmed = true,
           bool muted = false, std::string title = "Review", std::string location = "",
           std::string rrule = "") {
    store::CalendarEvent e;
    e.id = std::move(id);
    e.title = std::move(title);
    e.start_at = start;
    e.end_at = start + 1800;
    e.location = std::move(location);
    e.rrule = std::move(rrule);
    e.source = "user";
    e.confirmed = confirmed;
    e.muted = muted;
    e.remind_minutes = remind;
    auto guard = state_->store.lock();
    ASSERT_TRUE(store::store_upsert_calendar_event(**guard, e));
  }
  std::vector<std::string> check(int64_t now) {
    std::vector<std::string> out;
    for (const auto& e : checks_.due(*state_, now, berlin_)) out.push_back(e.id);
    return out;
  }
  using Ids = std::vector<std::string>;

  ReminderChecks checks_;
  mail::LocalZone berlin_ = mail::LocalZone::named("Europe/Berlin");
};

TEST_F(Ticker, EachReminderOnce) {
  put("at-1015", k1000 + 15 * kMinute);
  EXPECT_EQ(check(k1000 - 1), Ids{});
  EXPECT_EQ(check(k1000), Ids{"at-1015"});
  EXPECT_EQ(check(k1000 + kMinute), Ids{});  // still in the window
  // After a sleep the missed ticks come at once, all at about one time.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(check(k1000 + 2 * kMinute - 1), Ids{});
  EXPECT_EQ(check(k1000 + 10 * kMinute), Ids{});
}

TEST_F(Ticker, OnlyConfirmedUnmutedInsideTheWindow) {
  put("unconfirmed", k1000 + 15 * kMinute, 15, false);
  put("muted", k1000 + 15 * kMinute, 15, true, true);
  put("slept-through", k1000 - 121 + 15 * kMinute);
  EXPECT_EQ(check(k1000), Ids{});
  // Confirming too late raises nothing.
  exec("UPDATE ai_events SET confirmed=1, muted=0 WHERE id IN ('unconfirmed','muted')");
  EXPECT_EQ(check(k1000 + 121), Ids{});
}

TEST_F(Ticker, FiftyPerCheckThenTheRest) {
  for (int i = 0; i < 60; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "e%02d", i);
    put(id, k1000 + i, 0);
  }
  auto first = check(k1000 + 60);
  ASSERT_EQ(first.size(), 50u);
  EXPECT_EQ(first.front(), "e00");
  EXPECT_EQ(first.back(), "e49");
  auto second = check(k1000 + 61);
  ASSERT_EQ(second.size(), 10u);
  EXPECT_EQ(second.front(), "e50");
  EXPECT_EQ(check(k1000 + 62), Ids{});
}

TEST_F(Ticker, RecurringRowsShowTheComingOccurrence) {
  // Daily at 10:01 with no lead: the stored start is due now; the
  // occurrence shown is the first from now that lies within two minutes.
  put("daily", k1000 + 60, 0, true, false, "Stand-up", "", "FREQ=DAILY");
  auto due = checks_.due(*state_, k1000 + 60, berlin_);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].start_at, k1000 + 60);
  EXPECT_EQ(due[0].end_at, k1000 + 60 + 1800);
}

TEST_F(Ticker, TitleAndBody) {
  store::CalendarEvent e;
  e.start_at = k1000 - 30 * kMinute;  // 09:30 local
  e.location = "Room 5";
  EXPECT_EQ(reminder_title(e), "日程提醒");
  EXPECT_EQ(reminder_body(e, berlin_), "03-03 09:30 · Room 5");
  e.location.clear();
  EXPECT_EQ(reminder_body(e, berlin_), "03-03 09:30");
  e.title = "<b>Plan</b>";
  EXPECT_EQ(reminder_title(e), "<b>Plan</b>");  // plain text; the notifier escapes
  e.start_at = std::numeric_limits<int64_t>::max();
  e.location = "Room 5";
  EXPECT_EQ(reminder_body(e, berlin_), "");
}

TEST_F(Ticker, RaiseNotifiesThenEmits) {
  Recorder app;
  store::CalendarEvent e;
  e.id = "ev";
  e.title = "Review";
  e.start_at = k1000 - 30 * kMinute;
  e.location = "Room 5";
  raise_reminders(app, {e}, berlin_);
  ASSERT_EQ(app.services.notifications.size(), 1u);
  EXPECT_EQ(app.services.notifications[0],
            (std::pair<std::string, std::string>{"Review", "03-03 09:30 · Room 5"}));
  auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "ai://reminder");
  EXPECT_EQ(events[0].second, calendar_event_json(e));
  // Without a notification service the event still goes out.
  app.with_notifier = false;
  raise_reminders(app, {e}, berlin_);
  EXPECT_EQ(app.count(), 2u);
}

TEST_F(Ticker, TaskChecksAfterTheFirstTickAndEndsWhenStopped) {
  put("due", k1000 + 15 * kMinute);
  auto state = std::shared_ptr<AppState>(&*state_, [](AppState*) {});
  Recorder app;
  std::atomic<int> ticks{0};
  std::atomic<int> clock_reads{0};
  ReminderTickerPorts ports{
      .now =
          [&] {
            ++clock_reads;
            return k1000;
          },
      .zone = [] { return mail::LocalZone::named("Europe/Berlin"); },
      .next_tick = [&]() -> platform::Task<void> {
        ++ticks;
        co_await platform::AsyncRuntime::sleep_for(std::chrono::milliseconds(1));
      },
  };
  ManagedState managed;
  start_reminder_ticker(managed, runtime_, state, app, std::move(ports));
  ASSERT_TRUE(kiv::testing::eventually([&] { return clock_reads.load() >= 5; }));
  stop_reminder_ticker(managed);
  ASSERT_TRUE(
      kiv::testing::eventually([&] { return managed.get<ReminderTicker>()->handle.ended(); }));
  // Two ticks before the first check, then one per check.
  EXPECT_GE(ticks.load(), clock_reads.load() + 1);
  EXPECT_LE(ticks.load(), clock_reads.load() + 2);
  EXPECT_EQ(app.count(), 1u);  // raised once over all those checks
  EXPECT_EQ(app.services.notifications.size(), 1u);
}

}  // namespace ticker_test
}  // namespace kiv::app
