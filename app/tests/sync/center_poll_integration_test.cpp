// The mail-center poll against the fake mail center: the order of its
// requests, the first scan that announces nothing, one announcement per new
// unread message also when the UI fetches the same page at the same time,
// nothing from cached answers, and the schedule of its ticks.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "app/center/api.h"
#include "app/center/commands.h"
#include "app/center/poll_requests.h"
#include "app/sync/center_poll.h"
#include "app/tests/center/center_fake_harness.h"

namespace kiv::app::sync {
namespace {

using center::testing::kFakeBoxA;
using center::testing::kFakeBoxB;
using kiv::testing::CenterMessageSeed;

// Records every call of the notifier.
struct NotifiedLog {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::vector<std::string>>> calls;

  std::vector<std::string> announced() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [account, ids] : calls) out.insert(out.end(), ids.begin(), ids.end());
    return out;
  }
};

platform::Task<void> record_notified(NotifiedLog* log, std::string account_id,
                                     std::vector<NotifyCandidate> candidates) {
  std::vector<std::string> ids;
  for (const auto& c : candidates) ids.push_back(c.messageId);
  std::lock_guard lock(log->mutex);
  log->calls.emplace_back(std::move(account_id), std::move(ids));
  co_return;
}

NewMailNotifier notifier_for(NotifiedLog& log) {
  return [&log](AppState&, AppHandle&, std::string account_id,
                std::vector<NotifyCandidate> candidates) {
    return record_notified(&log, std::move(account_id), std::move(candidates));
  };
}

// What the web UI does: fetch the first inbox page and scan it.
platform::Task<bool> ui_first_page(AppState* state, center::Runtime* runtime, AppHandle* app,
                                   std::string account_id, NotifiedLog* log) {
  center::CenterRequest page = center::center_poll_inbox_request();
  auto answer = co_await center::center_send_request(*state, *runtime, account_id, page);
  if (!answer) co_return false;
  co_await center_notify_new_mail_poll(account_id, *state, *app, page, std::move(*answer),
                                       notifier_for(*log));
  co_return true;
}

platform::Task<bool> poll_pass(AppState* state, center::Runtime* runtime, AppHandle* app,
                               NotifiedLog* log) {
  co_await run_center_poll_pass(*state, *app, *runtime, notifier_for(*log));
  co_return true;
}

platform::Task<bool> watch_to_the_end(AppHandle* app, std::shared_ptr<AppState> state,
                                      std::shared_ptr<center::Runtime> runtime,
                                      CenterPollClock clock, NewMailNotifier notify) {
  co_await watch_center_inboxes(*app, std::move(state), std::move(runtime), std::move(clock),
                                std::move(notify));
  co_return true;
}

class CenterPollIntegration : public center::testing::CenterFakeTest {
 protected:
  void SetUp() override {
    CenterFakeTest::SetUp();
    fake_->set_mailboxes(
        center::testing::kFakeSubject,
        {{kFakeBoxA, "A", true}, {kFakeBoxB, "B", true}, {"c@center.test", "C", true}});
    const std::string connection = sign_in();
    auto added = run(center::center_accounts_add(state(), center_, connection,
                                                 {kFakeBoxA, kFakeBoxB, "c@center.test"}));
    ASSERT_TRUE(added.ok()) << added.error().display();
    accounts_ = *center::center_load_accounts(state());
  }

  void pass() { EXPECT_TRUE(run(poll_pass(&state(), &center_, &handle_, &log_))); }

  std::string unread(const std::string& mailbox, const std::string& received_at) {
    return fake_->add_message({.mailbox = mailbox,
                               .subject = "New",
                               .sender = "Ann <ann@x.test>",
                               .received_at = received_at});
  }

  std::vector<center::Account> accounts_;
  center::testing::ScriptedDialogHandle handle_;
  NotifiedLog log_;
};

TEST_F(CenterPollIntegration, APassAsksEveryActiveMailboxInOrder) {
  ASSERT_EQ(accounts_.size(), 3u);
  ASSERT_TRUE(
      run(center::center_account_update(state(), center_, accounts_[1].id, "B", true)).ok());
  fake_->clear_requests();
  pass();
  std::vector<std::string> seen;
  for (const auto& r : mailbox_requests()) {
    seen.push_back(r.query_value("mailbox").value_or("?") + " " + r.path.substr(20) + "?" +
                   r.raw_query);
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                "a@center.test /outbound?mailbox=a%40center.test&page=1&status=sent",
                "a@center.test /messages?folder=inbox&mailbox=a%40center.test&page=1&page_size=100",
                "c@center.test /outbound?mailbox=c%40center.test&page=1&status=sent",
                "c@center.test /messages?folder=inbox&mailbox=c%40center.test&page=1&page_size=100",
            }));
  // The notifier ran after every answer, with nothing on a first scan.
  EXPECT_EQ(log_.calls.size(), 4u);
  EXPECT_TRUE(log_.announced().empty());
}

TEST_F(CenterPollIntegration, AFailedRequestIsSkippedAndThePassGoesOn) {
  fake_->fail("GET", "/api/v1/mail/desktop/outbound", kiv::testing::CenterFault::answer(500), 3);
  fake_->clear_requests();
  pass();
  std::size_t inbox_pages = 0;
  for (const auto& r : mailbox_requests()) inbox_pages += r.path.ends_with("/messages");
  EXPECT_EQ(inbox_pages, 3u);
  // Only the answered pairs reach the scan.
  EXPECT_EQ(log_.calls.size(), 3u);
}

TEST_F(CenterPollIntegration, NewUnreadMailIsAnnouncedOnce) {
  unread(kFakeBoxA, "2026-01-01T10:00:00+00:00");
  pass();  // the first scan only records the page
  EXPECT_TRUE(log_.announced().empty());

  const std::string fresh = unread(kFakeBoxA, "2026-01-02T10:00:00+00:00");
  fake_->add_message({.mailbox = kFakeBoxA,
                      .subject = "Read",
                      .received_at = "2026-01-02T11:00:00+00:00",
                      .is_read = true});
  // The UI fetches the first inbox page while the poll runs.
  app::sync::testing::Started<bool> from_ui(
      runtime_, ui_first_page(&state(), &center_, &handle_, accounts_[0].id, &log_));
  app::sync::testing::Started<bool> from_poll(runtime_,
                                              poll_pass(&state(), &center_, &handle_, &log_));
  EXPECT_EQ(from_ui.get(std::chrono::seconds(60)), true);
  EXPECT_EQ(from_poll.get(std::chrono::seconds(60)), true);
  EXPECT_EQ(log_.announced(), std::vector<std::string>{"center:" + accounts_[0].id + ":" + fresh});
  pass();
  EXPECT_EQ(log_.announced().size(), 1u);
}

TEST_F(CenterPollIntegration, CachedAnswersAnnounceNothing) {
  unread(kFakeBoxA, "2026-01-01T10:00:00+00:00");
  pass();
  unread(kFakeBoxA, "2026-01-03T10:00:00+00:00");
  const std::string cursor_key =
      "mail-notify:v1:center:" + accounts_[0].id + ":" + accounts_[0].connectionId;
  const auto cursor = setting(cursor_key);
  ASSERT_TRUE(cursor);
  fake_->stop();
  pass();  // the inbox pages come from the cache now
  EXPECT_TRUE(log_.announced().empty());
  EXPECT_EQ(setting(cursor_key), cursor);
  ASSERT_TRUE(fake_->restart());
  pass();
  EXPECT_EQ(log_.announced().size(), 1u);
}

// A clock the test turns: sleeping moves it to the deadline; every pass
// takes `pass_cost` (the notifier moves it on).
struct TurnedClock {
  std::chrono::steady_clock::time_point now{};
  std::vector<std::chrono::steady_clock::time_point> deadlines;
  std::vector<std::chrono::steady_clock::time_point> passes;
  int ticks_left = 4;
};

platform::Task<void> turned_sleep(TurnedClock* clock, std::chrono::steady_clock::time_point at) {
  clock->deadlines.push_back(at);
  if (at > clock->now) clock->now = at;
  --clock->ticks_left;
  co_return;
}

platform::Task<void> turned_pass_cost(TurnedClock* clock) {
  clock->passes.push_back(clock->now);
  clock->now += std::chrono::seconds(150);
  co_return;
}

TEST_F(CenterPollIntegration, TicksKeepTheirScheduleAndCatchUp) {
  // One active mailbox, so one pass calls the notifier twice.
  ASSERT_TRUE(
      run(center::center_account_update(state(), center_, accounts_[1].id, "B", true)).ok());
  ASSERT_TRUE(
      run(center::center_account_update(state(), center_, accounts_[2].id, "C", true)).ok());
  TurnedClock turned;
  turned.now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const auto start = turned.now;
  CenterPollClock clock;
  clock.now = [&turned] { return turned.now; };
  clock.sleep_until = [&turned](std::chrono::steady_clock::time_point at) {
    return turned_sleep(&turned, at);
  };
  clock.keep_going = [&turned] { return turned.ticks_left > 0; };
  std::atomic<int> calls = 0;
  NewMailNotifier slow = [&turned, &calls](AppState&, AppHandle&, std::string,
                                           std::vector<NotifyCandidate>) {
    // Every second call ends a pass.
    return ++calls % 2 == 0 ? turned_pass_cost(&turned)
                            : []() -> platform::Task<void> { co_return; }();
  };
  auto state_ptr = std::shared_ptr<AppState>(&state(), [](AppState*) {});
  auto runtime_ptr = std::shared_ptr<center::Runtime>(&center_, [](center::Runtime*) {});
  EXPECT_TRUE(run(watch_to_the_end(&handle_, state_ptr, runtime_ptr, clock, slow)));
  using std::chrono::seconds;
  // The first tick is at once; the rest keep to the 60-second grid although
  // each pass took 150 seconds, so they follow one another at once.
  EXPECT_EQ(turned.deadlines,
            (std::vector<std::chrono::steady_clock::time_point>{
                start, start + seconds(60), start + seconds(120), start + seconds(180)}));
  EXPECT_EQ(turned.passes,
            (std::vector<std::chrono::steady_clock::time_point>{
                start, start + seconds(150), start + seconds(300), start + seconds(450)}));
}

}  // namespace
}  // namespace kiv::app::sync
