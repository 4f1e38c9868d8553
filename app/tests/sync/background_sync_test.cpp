// The account loop on a scripted driver whose pauses only record their
// length (a fake clock), the failure classes, the IDLE folder choice, the
// accounts that get a task, and the focus rule of the activity report.
#include "app/sync/background_sync.h"

#include <gtest/gtest.h>

#include <deque>
#include <variant>

#include "app/tests/commands/store_state.h"
#include "app/tests/sync/run_task.h"
#include "app/tests/sync/sync_harness.h"

namespace kiv::app::sync {
namespace {

using imap::IdleOutcome;
using testing::run_task;

// One scripted answer: of `sync_once` or of `wait_for_change`.
using LoopStep = std::variant<SyncOnceOutcome, WaitOutcome>;

// Plays one list of answers for both runs and waits, in the order the loop asks. An answer of the
// wrong kind fails the test and turns into a stop, so a wrong script ends the loop instead of
// hanging it.
class ScriptedDriver final : public BackgroundSyncDriver {
 public:
  explicit ScriptedDriver(std::vector<LoopStep> steps) : steps_(steps.begin(), steps.end()) {}

  platform::Task<SyncOnceOutcome> sync_once() override {
    // The call is recorded before the script is looked at, so a call that finds the script empty
    // shows up too.
    calls.push_back("sync");
    if (steps_.empty()) co_return SyncOnceOutcome::Stop;  // the script ran out
    auto step = steps_.front();
    steps_.pop_front();
    EXPECT_TRUE(std::holds_alternative<SyncOnceOutcome>(step)) << "a wait was scripted";
    co_return std::holds_alternative<SyncOnceOutcome>(step) ? std::get<SyncOnceOutcome>(step)
                                                            : SyncOnceOutcome::Stop;
  }
  platform::Task<WaitOutcome> wait_for_change() override {
    calls.push_back("wait");
    // An empty script stops a wait as well, here as the error side of the outcome.
    if (steps_.empty()) co_return std::unexpected(WaitFailure::Stop);
    auto step = steps_.front();
    steps_.pop_front();
    EXPECT_TRUE(std::holds_alternative<WaitOutcome>(step)) << "a run was scripted";
    co_return std::holds_alternative<WaitOutcome>(step) ? std::get<WaitOutcome>(step)
                                                        : std::unexpected(WaitFailure::Stop);
  }
  // Returns without waiting, so back-offs that add up to many minutes run at once. The loop is
  // expected to ask for whole seconds only.
  platform::Task<void> pause(std::uint64_t seconds, std::uint32_t nanoseconds) override {
    EXPECT_EQ(nanoseconds, 0u);
    pauses.push_back(seconds);
    calls.push_back("pause " + std::to_string(seconds));
    co_return;
  }
  void close_idle_session() override { calls.push_back("close"); }

  // The lengths alone, for tests of the back-off. `calls` holds the same pauses among the other
  // calls, for tests of order.
  std::vector<std::uint64_t> pauses;
  std::vector<std::string> calls;

 private:
  std::deque<LoopStep> steps_;
};

// Only the pointer is held by the task, so the driver must live until the loop has ended.
platform::Task<int> loop_until_stop(ScriptedDriver* driver) {
  co_await run_account_loop(*driver);
  co_return 0;
}

class BackgroundLoop : public ::testing::Test {
 protected:
  // Each run replaces the driver, so the reference from an earlier run no longer shows that run's
  // records. A test with two runs has to check the first before it starts the second.
  ScriptedDriver& run(std::vector<LoopStep> steps) {
    driver_.emplace(std::move(steps));
    EXPECT_TRUE(run_task(runtime_, loop_until_stop(&*driver_), std::chrono::seconds(20)));
    return *driver_;
  }
  // Declared before the driver, so the driver is destroyed first and the runtime last.
  platform::AsyncRuntime runtime_{platform::AsyncRuntime::Options{.workers = 2}};
  std::optional<ScriptedDriver> driver_;
};

const LoopStep kLoopRetry = SyncOnceOutcome::Retry;
const LoopStep kLoopSynced = SyncOnceOutcome::Synced;
const LoopStep kLoopStop = SyncOnceOutcome::Stop;
// The wait answers are wrapped in WaitOutcome so that the variant takes its second alternative and
// the driver can tell them from runs.
const LoopStep kLoopTimedOut = WaitOutcome(IdleOutcome::TimedOut);
const LoopStep kLoopChanged = WaitOutcome(IdleOutcome::MailboxChanged);
const LoopStep kLoopNoIdle = WaitOutcome(IdleOutcome::Unsupported);
const LoopStep kLoopWaitRetry = WaitOutcome(std::unexpected(WaitFailure::Retry));
const LoopStep kLoopWaitStop = WaitOutcome(std::unexpected(WaitFailure::Stop));

using LoopPauses = std::vector<std::uint64_t>;

TEST_F(BackgroundLoop, FailedRunsBackOffByDoublingUpToFiveMinutes) {
  // Twelve failures go past the limit: 256 doubled would be 512, so the tenth pause is 300 and it
  // stays there.
  std::vector<LoopStep> steps(12, kLoopRetry);
  steps.push_back(kLoopStop);
  auto& d = run(steps);
  EXPECT_EQ(d.pauses, (LoopPauses{1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300}));
  // Each failed run closes the IDLE session before its pause.
  EXPECT_EQ(std::count(d.calls.begin(), d.calls.end(), "close"), 12);
  // The session is closed before the pause, so it is not held open through a back-off of up to
  // five minutes.
  EXPECT_EQ(d.calls[0], "sync");
  EXPECT_EQ(d.calls[1], "close");
  EXPECT_EQ(d.calls[2], "pause 1");
}

TEST_F(BackgroundLoop, OnlyAFinishedWaitOrAPollingPauseResetsTheBackOff) {
  struct Case {
    const char* name;
    std::vector<LoopStep> steps;
    LoopPauses pauses;
  };
  // In "timed out" the failures pause 1 and 2, the finished wait resets, and the next failure
  // pauses 1 again. In "run ok" the wait after the good run fails, so the steps go on 1, 2, 4.
  // Failed runs and failed waits share one back-off.
  const std::vector<Case> cases = {
      // A successful run alone does not reset.
      {"run ok", {kLoopRetry, kLoopSynced, kLoopWaitRetry, kLoopRetry, kLoopStop}, {1, 2, 4}},
      {"timed out",
       {kLoopRetry, kLoopRetry, kLoopSynced, kLoopTimedOut, kLoopRetry, kLoopStop},
       {1, 2, 1}},
      {"changed",
       {kLoopRetry, kLoopRetry, kLoopSynced, kLoopChanged, kLoopRetry, kLoopStop},
       {1, 2, 1}},
      {"wait failures",
       {kLoopSynced, kLoopWaitRetry, kLoopSynced, kLoopWaitRetry, kLoopSynced, kLoopWaitRetry,
        kLoopStop},
       {1, 2, 4}},
      // Without IDLE: 60 s between runs, and the back-off starts again at 1.
      {"no idle",
       {kLoopRetry, kLoopRetry, kLoopSynced, kLoopNoIdle, kLoopSynced, kLoopRetry, kLoopStop},
       {1, 2, 60, 60, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.steps).pauses, c.pauses) << c.name;
  }
}

TEST_F(BackgroundLoop, StopAnswersEndTheTask) {
  // The answer after the stop is bait: a loop that went on would add one more call to the list.
  auto& by_run = run({kLoopSynced, kLoopTimedOut, kLoopStop, kLoopSynced});
  EXPECT_EQ(by_run.calls, (std::vector<std::string>{"sync", "wait", "sync"}));
  // A stop from the wait ends the task just as one from a run does.
  auto& by_wait = run({kLoopSynced, kLoopWaitStop, kLoopSynced});
  EXPECT_EQ(by_wait.calls, (std::vector<std::string>{"sync", "wait"}));
}

TEST_F(BackgroundLoop, WithoutIdleTheSessionIsClosedOnceAndRunsArePolled) {
  // The answer that IDLE is unsupported is remembered: no second wait is asked for, and each later
  // run follows a pause of 60 seconds. The session is closed once, when that answer arrives.
  auto& d = run({kLoopSynced, kLoopNoIdle, kLoopSynced, kLoopSynced, kLoopStop});
  EXPECT_EQ(d.calls, (std::vector<std::string>{"sync", "wait", "close", "pause 60", "sync",
                                               "pause 60", "sync", "pause 60", "sync"}));
}

TEST_F(BackgroundLoop, AChangeStartsTheNextRunAtOnce) {
  // Neither a change nor a wait that timed out puts a pause before the next run.
  auto& d = run({kLoopSynced, kLoopChanged, kLoopSynced, kLoopTimedOut, kLoopStop});
  EXPECT_EQ(d.calls, (std::vector<std::string>{"sync", "wait", "sync", "wait", "sync"}));
}

TEST_F(BackgroundLoop, ChangesInARowAreSpacedByAGrowingFloor) {
  struct Case {
    const char* name;
    std::vector<LoopStep> steps;
    LoopPauses pauses;
  };
  // Builds n pairs of a good run and a wait that reports a change, the pattern that makes the
  // floor grow.
  auto changes = [](int n) {
    std::vector<LoopStep> steps;
    for (int i = 0; i < n; ++i) {
      steps.push_back(kLoopSynced);
      steps.push_back(kLoopChanged);
    }
    return steps;
  };
  // Appends to its own copy of the first list, so calls can be nested to join several parts.
  auto then = [](std::vector<LoopStep> steps, const std::vector<LoopStep>& more) {
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
  };
  // For eight changes there are seven pauses, since the first change is free. In "failures
  // between" the row pauses 2, the failed wait and the failed run back off 1 and 2, and the next
  // change pauses 4, so the floor and the back-off are counted apart.
  const std::vector<Case> cases = {
      // A server that reports a change on every wait: the first runs at
      // once, then 2, 4, 8, 16 s, and 30 s from there on.
      {"every wait", then(changes(8), {kLoopStop}), {2, 4, 8, 16, 30, 30, 30}},
      // A quiet wait starts the row again.
      {"quiet between",
       then(changes(3), then({kLoopSynced, kLoopTimedOut}, then(changes(2), {kLoopStop}))),
       {2, 4, 2}},
      // A failed wait or run is no quiet: the row goes on after its back-off.
      {"failures between",
       then(changes(2),
            then({kLoopSynced, kLoopWaitRetry, kLoopRetry}, then(changes(1), {kLoopStop}))),
       {2, 1, 2, 4}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.steps).pauses, c.pauses) << c.name;
  }
  // The floor's pause comes after the wait and before the run it delays.
  auto& d = run(then(changes(2), {kLoopStop}));
  // The first change leads straight to a run, and only the second one brings the pause of 2.
  EXPECT_EQ(d.calls, (std::vector<std::string>{"sync", "wait", "sync", "wait", "pause 2", "sync"}));
}

// The cause is optional because most codes are classified without it. It matters for telling apart
// the two kinds of NOT_FOUND below.
SyncRunFailure run_failure(std::string code, std::optional<mail::MailError> cause = std::nullopt) {
  return {AppError(std::move(code), "message"), std::move(cause)};
}

TEST(BackgroundSyncClasses, RunFailures) {
  // These codes end the account's task, since trying again unchanged would not help.
  for (const char* code : {"NOT_FOUND", "CANCELLED", "AUTH_FAILED", "NEEDS_REAUTH",
                           "INVALID_ARGUMENT", "GMAIL_NOT_SUPPORTED"})
    EXPECT_EQ(classify_sync_failure(run_failure(code)), SyncOnceOutcome::Stop) << code;
  // Whatever is not in the list above is tried again. The lower-case "not_found" is here to show
  // that codes are compared with case.
  for (const char* code :
       {"NETWORK", "TIMEOUT", "HOST_UNREACHABLE", "TLS_HANDSHAKE_FAILED", "TLS_REQUIRED",
        "PROTOCOL_ERROR", "STORAGE", "MAIL_PROXY_NOT_CONFIGURED", "GMAIL_APP_PASSWORD_FORMAT",
        "INTERNAL", "QUOTA_EXCEEDED", "PARSE", "not_found"})
    EXPECT_EQ(classify_sync_failure(run_failure(code)), SyncOnceOutcome::Retry) << code;
  // The shared pool's session logged out by a concurrent run is a race, not
  // a missing account.
  EXPECT_EQ(
      classify_sync_failure(run_failure(
          "NOT_FOUND", mail::MailError::not_found(std::string(imap::kSessionNotEstablished)))),
      SyncOnceOutcome::Retry);
  // NOT_FOUND with any other cause text still stops, so the exception hangs on the session text
  // and not on a cause being present.
  EXPECT_EQ(
      classify_sync_failure(run_failure("NOT_FOUND", mail::MailError::not_found("account a1"))),
      SyncOnceOutcome::Stop);
  // The session text does not change a code that is tried again anyway.
  EXPECT_EQ(
      classify_sync_failure(run_failure(
          "PROTOCOL_ERROR", mail::MailError::protocol(std::string(imap::kSessionNotEstablished)))),
      SyncOnceOutcome::Retry);
}

TEST(BackgroundSyncClasses, WaitFailures) {
  using mail::MailError;
  // Waits are classified by the mail error itself. A cancelled wait is tried again, whereas a run
  // that reports CANCELLED stops the task.
  const std::vector<std::pair<MailError, WaitFailure>> cases = {
      {MailError::auth("bad"), WaitFailure::Stop},
      {MailError::invalid_argument("x"), WaitFailure::Stop},
      {MailError::not_found("x"), WaitFailure::Stop},
      {MailError::needs_reauth(), WaitFailure::Stop},
      {MailError::auth(std::string(mail::kGmailNotSupported)), WaitFailure::Stop},
      {MailError::network("down"), WaitFailure::Retry},
      {MailError::tls("handshake"), WaitFailure::Retry},
      {MailError::protocol("odd"), WaitFailure::Retry},
      {MailError::storage("disk"), WaitFailure::Retry},
      {MailError::internal("lock"), WaitFailure::Retry},
      {MailError::cancelled(), WaitFailure::Retry},
      {MailError::mail_proxy_not_configured(), WaitFailure::Retry},
  };
  for (const auto& [error, expected] : cases)
    EXPECT_EQ(classify_wait_failure(error), expected) << mail::format_mail_error(error);
}

mail::FolderInfo listed_folder(std::string path,
                               std::optional<mail::SpecialUse> use = std::nullopt) {
  mail::FolderInfo f;
  // The id must be built before the next line moves `path` away.
  f.id = "a:" + path;
  f.path = std::move(path);
  f.specialUse = use;
  return f;
}

TEST(BackgroundSyncIdleFolder, TheFirstInboxByRoleOrName) {
  using mail::SpecialUse;
  struct Case {
    std::vector<mail::FolderInfo> folders;
    std::optional<std::string> chosen;
  };
  // The role finds an inbox whatever its name, and the name is matched without case but only as a
  // whole, so "INBOX.sub" is no inbox. With no match there is no folder to wait on.
  const std::vector<Case> cases = {
      {{listed_folder("Sent", SpecialUse::sent), listed_folder("收件箱", SpecialUse::inbox),
        listed_folder("INBOX")},
       "收件箱"},
      {{listed_folder("Archive"), listed_folder("InBoX")}, "InBoX"},
      {{listed_folder("INBOX.sub"), listed_folder("Sent", SpecialUse::sent)}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto chosen = idle_folder(c.folders);
    // Only the path is compared, with nullopt standing for no folder chosen.
    EXPECT_EQ(chosen ? std::optional(chosen->path) : std::nullopt, c.chosen);
  }
}

mail::AccountConfig gate_test_account() {
  return testing::loopback_account("a", "me@example.test", 993);
}

TEST(BackgroundSyncEligibility, EnabledAccountsThatPassTheGmailGate) {
  // The plain account has to pass first. Each case below changes a fresh copy of it, so a refusal
  // comes from that change.
  EXPECT_TRUE(wants_background_sync(gate_test_account()));
  auto disabled = gate_test_account();
  disabled.disabled = true;
  EXPECT_FALSE(wants_background_sync(disabled));
  // A Gmail address and host with the account's sign-in method left as it was is refused.
  auto gmail_password = gate_test_account();
  gmail_password.email = "me@gmail.com";
  gmail_password.imapHost = "imap.gmail.com";
  EXPECT_FALSE(wants_background_sync(gmail_password));
  auto direct = gate_test_account();
  direct.smtpRoute = mail::SmtpRoute::gmailDirect;
  EXPECT_FALSE(wants_background_sync(direct));
  // An account set to OAuth does not pass either, even though its address and host are not
  // Gmail's.
  auto oauth = gate_test_account();
  oauth.authMethod = mail::AuthMethod::oAuth2;
  oauth.oauth = mail::OAuthMeta{};
  EXPECT_FALSE(wants_background_sync(oauth));
}

TEST(BackgroundSyncSupervisor, WhichTaskEntriesStay) {
  auto base = gate_test_account();
  auto proxied = gate_test_account();
  proxied.id = "p";
  proxied.useProxy = true;
  // Each entry is made at accounts revision 5, so the row that passes 6 is the one where the
  // accounts changed.
  auto entry_for = [](const mail::AccountConfig& a, std::uint64_t proxy_revision) {
    AccountTaskEntry e;
    e.uses_proxy = a.useProxy;
    e.proxy_revision = proxy_revision;
    e.config = a;
    e.accounts_revision = 5;
    return e;
  };
  // The name and the colour have no effect on syncing, but the record is compared as a whole, so
  // changing either one replaces the task.
  auto renamed = base;
  renamed.displayName = "Other";
  auto recoloured = base;
  recoloured.colorIndex = 3;
  auto now_proxied = base;
  now_proxied.useProxy = true;
  using Desired = std::map<std::string, mail::AccountConfig>;
  struct Case {
    const char* name;
    AccountTaskEntry entry;
    Desired desired;
    std::uint64_t accounts_revision;
    std::uint64_t proxy_revision;
    bool stays;
  };
  // The proxy revision counts only for an entry that uses the proxy: going from 1 to 2 leaves the
  // direct account's task alone and ends the proxied one. A changed accounts revision ends a task
  // even if its record is equal.
  const std::vector<Case> cases = {
      {"unchanged", entry_for(base, 1), {{"a", base}}, 5, 1, true},
      {"proxy changed, direct account", entry_for(base, 1), {{"a", base}}, 5, 2, true},
      {"left", entry_for(base, 1), {}, 5, 1, false},
      {"renamed", entry_for(base, 1), {{"a", renamed}}, 5, 1, false},
      {"recoloured", entry_for(base, 1), {{"a", recoloured}}, 5, 1, false},
      {"accounts changed", entry_for(base, 1), {{"a", base}}, 6, 1, false},
      {"proxied, same proxy", entry_for(proxied, 1), {{"p", proxied}}, 5, 1, true},
      {"proxied, proxy changed", entry_for(proxied, 1), {{"p", proxied}}, 5, 2, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(task_entry_stays(c.entry, c.desired, c.accounts_revision, c.proxy_revision), c.stays)
        << c.name;
  // A record that starts using the proxy differs anyway; an entry that
  // claims the proxy for a direct record does not stay either.
  auto claimed = entry_for(base, 1);
  claimed.uses_proxy = true;
  // The revisions and the record all match here, so only the proxy flag differs between entry and
  // record.
  EXPECT_FALSE(task_entry_stays(claimed, {{"a", base}}, 5, 1));
  // The reverse case: the entry is direct and the wanted record now uses the proxy.
  EXPECT_FALSE(task_entry_stays(entry_for(base, 1), {{"a", now_proxied}}, 5, 1));
}

// Keeps each report as one text, its three parts joined by slashes, so a test can check the number
// and the content together.
class ActivityCountingHooks : public ai::AiHooks {
 public:
  void report_product_activity(std::string_view channel, std::string_view platform,
                               std::string_view version) override {
    reports.push_back(std::string(channel) + "/" + std::string(platform) + "/" +
                      std::string(version));
  }
  std::vector<std::string> reports;
};

// Gives one fixed focus answer and ignores events and links. The answering thread is joined, so
// the answer has been delivered before the question returns, yet it still arrives on a foreign
// thread.
class FocusAnsweringHandle final : public AppHandle {
 public:
  explicit FocusAnsweringHandle(WindowFocus focus) : focus_(focus) {}
  void emit(std::string_view, const json::Value&) override {}
  std::expected<void, std::string> open_url(const std::string&) override { return {}; }
  void ask_main_window_focus(FocusAnswer answer) override {
    // Answered from another thread, as the shell's main loop does.
    std::thread([answer = std::move(answer), focus = focus_]() mutable { answer(focus); }).join();
  }

 private:
  WindowFocus focus_;
};

// The outcome is taken by value and so lives in the task, while the state and the handle are only
// pointed to and must outlive it.
platform::Task<int> report_activity_once(AppState* state, AppHandle* app, SyncPassOutcome outcome) {
  co_await report_activity_if_focused(*state, *app, outcome);
  co_return 0;
}

class BackgroundSyncActivity : public app::testing::StoreStateTest {};

TEST_F(BackgroundSyncActivity, ReportedOnlyForNewInboxMailWhileTheWindowHasTheFocus) {
  AppState& state = *state_;
  struct Case {
    bool announced;
    WindowFocus focus;
    std::size_t reports;
  };
  // A report needs both an announced message and a focused window. No window and a failed query
  // count as no focus.
  const std::vector<Case> cases = {
      {true, WindowFocus::Focused, 1},  {true, WindowFocus::NotFocused, 0},
      {true, WindowFocus::NoWindow, 0}, {true, WindowFocus::QueryFailed, 0},
      {false, WindowFocus::Focused, 0},
  };
  for (const auto& c : cases) {
    // New hooks for each case start the count at zero.
    auto hooks = std::make_shared<ActivityCountingHooks>();
    state.ai_hooks = hooks;
    FocusAnsweringHandle app(c.focus);
    SyncPassOutcome outcome;
    outcome.new_message_ids = {"a:a:Sent:1"};  // new mail outside the inbox counts for nothing
    // Only the announced ids decide. Without them the run has new mail, but none that counts as
    // activity.
    if (c.announced) outcome.announce_ids = {"a:a:INBOX:7"};
    ASSERT_TRUE(
        run_task(runtime_, report_activity_once(&state, &app, outcome), std::chrono::seconds(10)));
    EXPECT_EQ(hooks->reports.size(), c.reports) << static_cast<int>(c.focus) << c.announced;
    // The guard keeps the index valid for the cases that expect no report.
    if (!hooks->reports.empty()) {
      // The text is channel, platform and version, so this line has to follow when the reported
      // version changes.
      EXPECT_EQ(hooks->reports[0], "stable/linux/0.3.0");
    }
  }
}

}  // namespace
}  // namespace kiv::app::sync
