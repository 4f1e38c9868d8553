/*
 * Drives the account side of the AI back end through its hooks against a fake account service. A
 * started sign-in leaves a pending flow in a shared slot while a poller asks the service about it.
 * Once the flow is completed the poller exchanges it for a session, which is kept in memory and in
 * the secret store, and reading the login status empties the slot. Token refreshes, profile reads,
 * activity reports and sign-out then work on that same session. Much of this runs on other
 * threads, so the tests wait for a visible effect before they check or go on.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "lib/mail-ai/tests/account/account_harness.h"
#include "lib/mail-ai/tests/run_task.h"
#include "mail-ai/account/product_activity.h"
#include "mail-ai/backend/ai_backend.h"
#include "tests/support/eventually.h"

namespace kiv::ai {
namespace {

using namespace std::chrono_literals;
using kiv::testing::CenterFault;
using kiv::testing::eventually;
using testing::CapturedStderr;
using testing::run_task;
using Status = LoginStatus::Kind;

// Adds control over the poller's pauses to the account fixture. A test that needs polling calls
// instant_polls() before it starts a sign-in.
class AiBackendTest : public testing::AccountFixture {
 protected:
  // Pauses of the poller cost nothing and turn the clock by their length.
  void instant_polls() {
    // The hook captures the shared pointers by value and not the fixture, so a poller that is
    // still running when the test ends keeps valid objects to write to.
    hooks_->state()->poll_sleep = [p = pauses_, m = pause_mutex_,
                                   c = clock_](std::chrono::steady_clock::duration d) {
      return testing::account_instant_pause(p, m, c, d);
    };
  }
  // Returns a copy taken under the lock, because the poller may be adding a pause at the same
  // moment.
  std::vector<std::chrono::steady_clock::duration> pauses() {
    std::lock_guard lock(*pause_mutex_);
    return *pauses_;
  }

  std::shared_ptr<std::vector<std::chrono::steady_clock::duration>> pauses_ =
      std::make_shared<std::vector<std::chrono::steady_clock::duration>>();
  std::shared_ptr<std::mutex> pause_mutex_ = std::make_shared<std::mutex>();
};

// Covers what the service may answer when a flow is created. A missing lifetime counts as 600
// seconds, and a fraction is cut, so 600.5 gives 600. Zero and negative values are handed on as
// they are but leave no pending flow. A flow_id that isn't a string is treated as missing, and so
// is a login URL with a script scheme or plain http to a foreign host.
TEST_F(AiBackendTest, FlowRepliesAndTheirLifetimes) {
  struct Case {
    json::Value reply;
    // Holds either the lifetime that must be reported or the error that must come back, and the
    // loop picks its checks by which one is set.
    std::expected<std::int64_t, AiError> expires_in;
    Status status_after;
  } cases[] = {
      {json::Value{{"flow_id", "f1"}, {"login_url", fake_->origin() + "/l"}}, 600,
       Status::pending_browser},
      {json::Value{{"flow_id", "f2"}, {"login_url", fake_->origin() + "/l"}, {"expires_in", 0}}, 0,
       Status::logged_out},
      {json::Value{{"flow_id", "f3"}, {"login_url", fake_->origin() + "/l"}, {"expires_in", -5}},
       -5, Status::logged_out},
      {json::Value{{"flow_id", "f4"}, {"login_url", fake_->origin() + "/l"}, {"expires_in", 600.5}},
       600, Status::pending_browser},
      {json::Value{{"flow_id", 7}, {"login_url", fake_->origin() + "/l"}},
       std::unexpected(AiError{"PROTOCOL_ERROR", "create flow: missing flow_id"}),
       Status::logged_out},
      {json::Value{{"flow_id", "f6"}},
       std::unexpected(AiError{"PROTOCOL_ERROR", "create flow: missing login_url"}),
       Status::logged_out},
      {json::Value{{"flow_id", "f7"}, {"login_url", "javascript:alert(1)"}},
       std::unexpected(AiError{"PROTOCOL_ERROR", "create flow: missing login_url"}),
       Status::logged_out},
      {json::Value{{"flow_id", "f8"}, {"login_url", "http://accounts.example.test/l"}},
       std::unexpected(AiError{"PROTOCOL_ERROR", "create flow: missing login_url"}),
       Status::logged_out},
  };
  for (const auto& c : cases) {
    // Drops the flow of the row before, so a pending status can't carry over into a row that must
    // end signed out.
    hooks_->cancel_account_login();
    fake_->account().script_next_flow(c.reply);
    auto started = run_task(runtime_, hooks_->start_account_login());
    if (c.expires_in) {
      ASSERT_TRUE(started) << c.reply.dump() << " " << started.error().message;
      EXPECT_EQ(started->expires_in, *c.expires_in) << c.reply.dump();
      EXPECT_EQ(started->login_url, fake_->origin() + "/l");
    } else {
      ASSERT_FALSE(started) << c.reply.dump();
      EXPECT_EQ(started.error(), c.expires_in.error());
    }
    LoginStatus status = hooks_->get_login_status();
    EXPECT_EQ(status.kind, c.status_after) << c.reply.dump();
    if (status.kind == Status::pending_browser) {
      // Both rows that stay pending last 600 seconds, so one number serves for the two of them.
      EXPECT_EQ(status.expires_at, clock_->now() + 600);
      EXPECT_EQ(hooks_->get_login_status(), status);  // stable
    }
  }
}

// Checks the encoding directly first and then in a real request. Only letters, digits and "-",
// ".", "_" and "~" stay as they are. Every other byte is escaped by itself, so the three bytes of
// "中" become three escapes.
TEST_F(AiBackendTest, FlowIdsArePercentEncodedByteByByte) {
  EXPECT_EQ(encode_flow_id("a b"), "a%20b");
  EXPECT_EQ(encode_flow_id("a/b"), "a%2Fb");
  EXPECT_EQ(encode_flow_id("中"), "%E4%B8%AD");
  EXPECT_EQ(encode_flow_id("Az09-._~"), "Az09-._~");
  EXPECT_EQ(encode_flow_id("%+?#"), "%25%2B%3F%23");

  instant_polls();
  fake_->account().set_next_flow_id("a b/中");
  ASSERT_TRUE(run_task(runtime_, hooks_->start_account_login()));
  // The fake is asked by the decoded path, while target holds the path as it was sent. The slash
  // inside the id must be escaped there, or it would split the id into two path segments.
  ASSERT_TRUE(eventually(
      [&] { return !fake_->requests("GET", "/api/v1/auth/desktop/flows/a b/中").empty(); }));
  EXPECT_EQ(fake_->requests("GET", "/api/v1/auth/desktop/flows/a b/中")[0].target,
            "/api/v1/auth/desktop/flows/a%20b%2F%E4%B8%AD");
}

TEST_F(AiBackendTest, PollCadenceAndTheDeadline) {
  instant_polls();
  // The lifetime of 30 seconds is short enough for the poller to reach its deadline within a few
  // pauses, and the pauses themselves turn the clock.
  fake_->account().script_next_flow(
      json::Value{{"flow_id", "slow"}, {"login_url", fake_->origin() + "/l"}, {"expires_in", 30}});
  ASSERT_TRUE(run_task(runtime_, hooks_->start_account_login()));
  // The poller and the sign-in slot share the flow's stop flag: once the
  // slot is emptied, the flag lives as long as the poller does.
  std::weak_ptr<std::atomic<bool>> poller;
  {
    std::lock_guard lock(hooks_->state()->sign_in_mutex);
    ASSERT_TRUE(hooks_->state()->pending);
    poller = hooks_->state()->pending->cancelled;
  }
  // 2 + 3 + 4 + 5 + 5 + 5 + 5 = 29 < 30; the deadline is looked at before
  // each pause, so one more pause and poll follow, and then the poller ends.
  ASSERT_TRUE(eventually([&] { return pauses().size() >= 8; }));
  // This read also empties the slot and so gives up the slot's share of the stop flag. It has to
  // come before the wait below, which would otherwise never see the flag expire.
  EXPECT_EQ(hooks_->get_login_status().kind, Status::logged_out);
  ASSERT_TRUE(eventually([&] { return poller.expired(); }));
  const std::vector<std::chrono::steady_clock::duration> expected = {2s, 3s, 4s, 5s,
                                                                     5s, 5s, 5s, 5s};
  EXPECT_EQ(pauses(), expected);
  // One request per pause, and none without a pause before it.
  EXPECT_EQ(fake_->requests("GET", "/api/v1/auth/desktop/flows/slow").size(), 8u);
}

// Follows a sign-in from start to profile. The session is stored without a user id at first, and
// the profile request fills it in.
TEST_F(AiBackendTest, CompletedFlowStoresTheSessionAndTheStatusFollows) {
  instant_polls();
  unsigned resets = 0;
  // Both callbacks raise the same counter, so a total of 2 right after the start shows that the
  // identity is reset when a sign-in begins and not only when it completes.
  hooks_->set_identity_reset([&] { ++resets; }, [&] { ++resets; });
  auto started = run_task(runtime_, hooks_->start_account_login());
  ASSERT_TRUE(started);
  EXPECT_EQ(resets, 2u);
  EXPECT_EQ(hooks_->get_login_status().kind, Status::pending_browser);
  ASSERT_TRUE(fake_->account().complete_latest("u-1"));
  // The poller finishes on its own thread, so the status is read repeatedly until the session is
  // there.
  ASSERT_TRUE(eventually([&] { return hooks_->get_login_status().kind == Status::logged_in; }));
  EXPECT_FALSE(hooks_->state()->pending);  // the status emptied the slot

  auto exchanges = fake_->requests("POST", "/api/v1/auth/desktop/ticket-exchange");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_TRUE(exchanges[0].body.starts_with(R"({"device_name":"test-host","flow_id":"flow-1",)"))
      << exchanges[0].body;
  auto stored = load_stored_session(hooks_->state()->client);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->email, "ann@example.test");
  EXPECT_EQ(stored->user_id, "");
  // The copy in memory and the stored one must agree, since later calls may use either.
  EXPECT_EQ(hooks_->state()->session_copy(), stored);

  auto profile = run_task(runtime_, hooks_->get_account_profile());
  ASSERT_TRUE(profile) << profile.error().message;
  EXPECT_EQ(*profile, (AccountProfile{false, "https://portal.example.test/x", "ann@example.test",
                                      "Ann", std::nullopt}));
  // The who-am-I answer supplied the id that the ticket exchange had left empty.
  EXPECT_EQ(hooks_->state()->session_copy()->user_id, "u-1");
}

TEST_F(AiBackendTest, BlankHostnameSendsTheProgramName) {
  instant_polls();
  // A name made of blanks counts as no name, so the exchange must fall back to the program's name
  // instead of sending blanks.
  hooks_->state()->hostname = [] { return std::optional<std::string>("  \t"); };
  ASSERT_TRUE(run_task(runtime_, hooks_->start_account_login()));
  ASSERT_TRUE(fake_->account().complete_latest("u-1"));
  ASSERT_TRUE(eventually([&] { return hooks_->get_login_status().kind == Status::logged_in; }));
  auto exchanges = fake_->requests("POST", "/api/v1/auth/desktop/ticket-exchange");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_TRUE(exchanges[0].body.starts_with(R"({"device_name":"KIV Mail",)"));
}

TEST_F(AiBackendTest, SecondStartStopsTheFirstPoller) {
  instant_polls();
  fake_->account().set_next_flow_id("first");
  ASSERT_TRUE(run_task(runtime_, hooks_->start_account_login()));
  // Waits until the first poller has really sent something. Without this the test could pass with
  // a poller that never ran.
  ASSERT_TRUE(eventually(
      [&] { return !fake_->requests("GET", "/api/v1/auth/desktop/flows/first").empty(); }));
  ASSERT_TRUE(run_task(runtime_, hooks_->start_account_login()));
  ASSERT_TRUE(eventually(
      [&] { return fake_->requests("GET", "/api/v1/auth/desktop/flows/flow-2").size() >= 3; }));
  // The count is taken only after the second flow has polled three times, so the first poller has
  // had time to notice its stop flag. Three more polls of the second flow then measure how long it
  // must stay quiet, with one request allowed for a poll already on its way.
  const auto first_polls = fake_->requests("GET", "/api/v1/auth/desktop/flows/first").size();
  ASSERT_TRUE(eventually(
      [&] { return fake_->requests("GET", "/api/v1/auth/desktop/flows/flow-2").size() >= 6; }));
  EXPECT_LE(fake_->requests("GET", "/api/v1/auth/desktop/flows/first").size(), first_polls + 1);
}

TEST_F(AiBackendTest, SignOutForgetsEverythingLocally) {
  sign_in_directly();
  unsigned cancels = 0, clears = 0;
  hooks_->set_identity_reset([&] { ++cancels; }, [&] { ++clears; });
  // The source is taken before the sign-out on purpose: one handed out earlier must stop giving
  // tokens as well, so it has to look at the current session on every call.
  auto source = hooks_->managed_credential_source();
  ASSERT_TRUE(source->get_managed_access_token());
  // Clears the record of the sign-in, so the empty list checked later speaks only about the
  // sign-out and what follows it.
  fake_->clear_requests();
  ASSERT_TRUE(run_task(runtime_, hooks_->sign_out_account()));
  EXPECT_EQ(cancels, 1u);
  EXPECT_EQ(clears, 1u);
  EXPECT_FALSE(hooks_->state()->session_copy());
  EXPECT_FALSE(secrets_->value(entry()));
  EXPECT_EQ(source->get_managed_access_token().error(), "login revoked");
  // A refresh without a session is refused at once and sends no request.
  EXPECT_EQ(source->refresh_managed_credentials("x").error(), "login revoked");
  EXPECT_TRUE(fake_->requests().empty());  // nothing went to the service
  auto profile = run_task(runtime_, hooks_->get_account_profile());
  EXPECT_EQ(profile.error(), (AiError{"NEEDS_REAUTH", "请重新登录"}));
  // Decided at once: no report task starts without a session.
  hooks_->report_product_activity("stable", "linux", "1.0");
  EXPECT_EQ(hooks_->state()->activity_reports_started, 0u);
  EXPECT_TRUE(fake_->requests().empty());
  ASSERT_TRUE(run_task(runtime_, hooks_->sign_out_account()));  // signed out already: fine
  EXPECT_TRUE(fake_->requests().empty());
}

// A flow still waiting for the browser when the user signs out polls no
// more, and a sign-in completed for it afterwards exchanges nothing; a
// second flow's polls measure the time the first one had to go on.
TEST_F(AiBackendTest, SignOutStopsThePollingOfAPendingFlow) {
  instant_polls();
  const std::string first_path = "/api/v1/auth/desktop/flows/first";
  fake_->account().set_next_flow_id("first");
  ASSERT_TRUE(run_task(runtime_, hooks_->start_account_login()));
  ASSERT_TRUE(eventually([&] { return !fake_->requests("GET", first_path).empty(); }));
  ASSERT_TRUE(run_task(runtime_, hooks_->sign_out_account()));
  const auto first_polls = fake_->requests("GET", first_path).size();
  // The service now holds a completed flow that nobody should collect. A poller that was still
  // alive would find it and exchange it, which the empty exchange list below rules out.
  ASSERT_TRUE(fake_->account().complete_flow("first", "u-1"));

  fake_->account().set_next_flow_id("second");
  ASSERT_TRUE(run_task(runtime_, hooks_->start_account_login()));
  ASSERT_TRUE(eventually(
      [&] { return fake_->requests("GET", "/api/v1/auth/desktop/flows/second").size() >= 5; }));
  // One poll may have been on its way when the sign-out came.
  EXPECT_LE(fake_->requests("GET", first_path).size(), first_polls + 1);
  EXPECT_TRUE(fake_->requests("POST", "/api/v1/auth/desktop/ticket-exchange").empty());
  EXPECT_FALSE(hooks_->state()->session_copy());
}

TEST_F(AiBackendTest, SignOutWaitsForAnExchangeInFlightThenRemovesIt) {
  instant_polls();
  // Only the first exchange is stalled, for 600 ms, which leaves a wide window for signing out
  // while it is in flight.
  fake_->fail("POST", "/api/v1/auth/desktop/ticket-exchange", CenterFault::stalled(600ms), 1);
  ASSERT_TRUE(run_task(runtime_, hooks_->start_account_login()));
  ASSERT_TRUE(fake_->account().complete_latest("u-1"));
  // The sign-out must not start before the exchange has reached the service, or it would merely
  // stop the poller and the case under test wouldn't arise.
  ASSERT_TRUE(eventually(
      [&] { return !fake_->requests("POST", "/api/v1/auth/desktop/ticket-exchange").empty(); }));
  ASSERT_TRUE(run_task(runtime_, hooks_->sign_out_account()));
  // The exchange finished and stored its session before the sign-out took it.
  EXPECT_GE(secrets_->sets(), 1);
  // The order matters here: had the sign-out not waited, the exchange could have stored its
  // session afterwards and signed the user in again.
  EXPECT_FALSE(secrets_->value(entry()));
  EXPECT_FALSE(hooks_->state()->session_copy());
  EXPECT_EQ(hooks_->get_login_status().kind, Status::logged_out);
}

// Two sources from the same hooks share one session. The caller that gets its turn second finds
// that the token it complains about has already been replaced, and it takes the new one instead of
// rotating again.
TEST_F(AiBackendTest, ConcurrentCoreRefreshesRotateOnce) {
  StoredSession s = sign_in_directly();
  fake_->account().expire_access_tokens("u-1");
  auto a = hooks_->managed_credential_source();
  auto b = hooks_->managed_credential_source();
  auto first = std::async(std::launch::async,
                          [&] { return a->refresh_managed_credentials(s.access_token); });
  auto second = std::async(std::launch::async,
                           [&] { return b->refresh_managed_credentials(s.access_token); });
  auto x = first.get();
  auto y = second.get();
  ASSERT_TRUE(x && y);
  EXPECT_EQ(*x, *y);
  EXPECT_NE(*x, s.access_token);
  // A second rotation would have to use a refresh token that the first one had already retired, so
  // exactly one request may go out.
  EXPECT_EQ(fake_->requests("POST", "/api/v1/auth/refresh").size(), 1u);
  EXPECT_TRUE(fake_->account().access_live(*x));
  EXPECT_EQ(load_stored_session(hooks_->state()->client)->access_token, *x);
  // A token that is no longer the current one answers the current at once.
  EXPECT_EQ(a->refresh_managed_credentials("stale"), *x);
  EXPECT_EQ(fake_->requests("POST", "/api/v1/auth/refresh").size(), 1u);
}

// Every rotation that cannot be saved keeps the new pair in memory (the
// service retired the old refresh token), says so on standard error without
// the token, and answers its own error: the core's refresh, the profile's
// refresh after a rejected who-am-I, and the activity report's refresh.
TEST_F(AiBackendTest, RotatedTokensStayInMemoryWhenTheyCannotBeSaved) {
  // Each path triggers a refresh in its own way, and the checks after it are the same for all of
  // them. An activity report has no caller to tell, so its expected error is empty.
  struct Path {
    const char* name;
    std::function<std::string(const StoredSession&)> run;  // its error, "" when none
    std::string error;
  } paths[] = {
      {"core refresh",
       [&](const StoredSession& s) {
         auto answer =
             hooks_->managed_credential_source()->refresh_managed_credentials(s.access_token);
         return answer ? std::string() : answer.error();
       },
       "cannot save rotated managed credentials"},
      {"profile",
       [&](const StoredSession&) {
         auto profile = run_task(runtime_, hooks_->get_account_profile());
         return profile ? std::string() : profile.error().code + " " + profile.error().message;
       },
       "AI_ACCOUNT NEEDS_REAUTH: 无法保存登录会话，请重新登录"},
      {"activity report",
       [&](const StoredSession& s) {
         hooks_->report_product_activity("stable", "linux", "1");
         // The report runs as a task of its own and the call returns at once, so the path waits
         // here until the session in memory holds a new token.
         eventually([&] {
           auto now = hooks_->state()->session_copy();
           return now && now->access_token != s.access_token;
         });
         return std::string();
       },
       ""},
  };
  for (const auto& path : paths) {
    // Undoes what the row before left behind. Saving must work again before sign_in_directly(),
    // because the row needs an old pair in the store to compare with.
    hooks_->state()->set_session(std::nullopt);
    secrets_->fail_sets(false);
    StoredSession s = sign_in_directly();
    fake_->account().expire_access_tokens("u-1");
    fake_->clear_requests();
    // Saving starts to fail only after the sign-in, so the rotated pair is the first thing that
    // can't be stored.
    secrets_->fail_sets(true);
    CapturedStderr captured;
    const std::string error = path.run(s);
    const std::string log = captured.text();
    EXPECT_EQ(error, path.error) << path.name;
    EXPECT_EQ(fake_->requests("POST", "/api/v1/auth/refresh").size(), 1u) << path.name;
    auto now = hooks_->state()->session_copy();
    ASSERT_TRUE(now) << path.name;
    EXPECT_NE(now->access_token, s.access_token) << path.name;
    // Both halves must be new. A new access token beside the old refresh token would work only
    // until the next refresh, which the service would then refuse.
    EXPECT_NE(now->refresh_token, s.refresh_token) << path.name;
    EXPECT_TRUE(fake_->account().access_live(now->access_token)) << path.name;
    EXPECT_TRUE(fake_->account().refresh_live(now->refresh_token)) << path.name;
    EXPECT_EQ(load_stored_session(hooks_->state()->client), s) << path.name;  // nothing saved
    EXPECT_NE(log.find("[mail-ai][account] rotated session not saved\n"), std::string::npos)
        << path.name << ": " << log;
    // Goes through every token the fake has issued, old and new, so neither pair may appear in the
    // log.
    for (const auto& token : fake_->account().all_tokens())
      EXPECT_EQ(log.find(token), std::string::npos) << path.name;
    // The next calls use the kept pair without another refresh: the core's
    // token, and a profile once the store works again, which saves the pair
    // before it asks.
    EXPECT_EQ(hooks_->managed_credential_source()->get_managed_access_token(), now->access_token)
        << path.name;
    secrets_->fail_sets(false);
    auto profile = run_task(runtime_, hooks_->get_account_profile());
    EXPECT_TRUE(profile) << path.name << ": " << profile.error().message;
    EXPECT_EQ(fake_->requests("POST", "/api/v1/auth/refresh").size(), 1u) << path.name;
    auto stored = load_stored_session(hooks_->state()->client);
    ASSERT_TRUE(stored) << path.name;
    EXPECT_EQ(stored->access_token, now->access_token) << path.name;
    EXPECT_EQ(stored->refresh_token, now->refresh_token) << path.name;
    // The mark for an unsaved session must be gone after the save, now that the store holds the
    // same pair as the memory.
    EXPECT_FALSE(hooks_->state()->session_is_unsaved()) << path.name;
  }
}

// A refused refresh for the core is answered with a general error and leaves the session alone.
// Signing the user out isn't decided on this path.
TEST_F(AiBackendTest, FailedRefreshForTheCoreKeepsTheSession) {
  StoredSession s = sign_in_directly();
  fake_->fail("POST", "/api/v1/auth/refresh", CenterFault::answer(401), 1);
  auto answer = hooks_->managed_credential_source()->refresh_managed_credentials(s.access_token);
  EXPECT_EQ(answer.error(), "managed authorization refresh failed");
  EXPECT_EQ(hooks_->state()->session_copy(), s);
}

// At the end of the program the core host's exchange thread may ask for a
// refresh after the runtime has stopped: the task that was to run it is
// dropped, and the thread hears a failure at once instead of waiting for
// ever (or, when the runtime object went, a broken promise thrown on it).
TEST_F(AiBackendTest, ARefreshForTheCoreAfterTheRuntimeStoppedFailsAtOnce) {
  StoredSession s = sign_in_directly();
  fake_->clear_requests();
  // From here on a task handed to the runtime is never run, which is the state the core's thread
  // may meet at the end of the program.
  runtime_.shutdown();
  auto source = hooks_->managed_credential_source();
  // The promise is shared with the detached thread, which may outlive this test if it never gets
  // an answer, so it can't live on the test's stack.
  auto answered = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
  auto answer = answered->get_future();
  // Detached, as the exchange thread is: a thread that never hears must
  // not hold up the test's end.
  std::thread([source, answered, token = s.access_token] {
    answered->set_value(source->refresh_managed_credentials(token));
  }).detach();
  // The wait has a bound, because get() alone would hang the test in the very case it is meant to
  // catch.
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(answer.get().error(), "managed authorization refresh failed");
  EXPECT_TRUE(fake_->requests().empty());
  EXPECT_EQ(hooks_->state()->session_copy(), s);
}

// Replaces the clock that spaces the activity reports with one the test moves by hand, so a minute
// passes without waiting. The counters of started and ended report tasks show when nothing more
// can be sent.
class ActivityTest : public AiBackendTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, since the next line already uses the hooks' state.
    AiBackendTest::SetUp();
    hooks_->state()->monotonic = [this] { return monotonic_.load(); };
  }
  std::size_t reports() { return fake_->requests("POST", std::string(kActivityPath)).size(); }
  // Every report task started has ended: all it sends has been sent.
  bool reports_done() {
    return hooks_->state()->activity_reports_ended == hooks_->state()->activity_reports_started;
  }
  // Atomic because the hook that reads it may be called from a thread other than the test's. The
  // tests only ever move it forward from its start at 1000 seconds.
  std::atomic<std::chrono::steady_clock::time_point> monotonic_{
      std::chrono::steady_clock::time_point(1000s)};
};

// Channel names must match exactly, so a capital letter, a trailing blank or an empty name is
// turned away.
TEST_F(ActivityTest, AtMostOnceAMinuteAndOnlyKnownChannels) {
  sign_in_directly();
  for (auto channel : {"Stable", "stable ", ""})
    hooks_->report_product_activity(channel, "linux", "1");
  // Goes out although the clock hasn't moved since the three refused names, which shows that a
  // refused channel doesn't use up the minute.
  hooks_->report_product_activity("stable", "linux", "0.3.0");
  ASSERT_TRUE(eventually([&] { return reports() == 1; }));
  EXPECT_EQ(fake_->requests("POST", std::string(kActivityPath))[0].body,
            R"({"channel":"stable","platform":"linux","version":"0.3.0"})");
  // After 59 seconds the beta report is dropped. One more second makes 60, and the dev report
  // passes. The dropped one must not restart the minute, or dev would be refused too.
  monotonic_ = monotonic_.load() + 59s;
  hooks_->report_product_activity("beta", "linux", "0.3.0");
  monotonic_ = monotonic_.load() + 1s;
  hooks_->report_product_activity("dev", "linux", "0.3.0");
  // The throttle decides at once: two tasks, each ending after its post.
  EXPECT_EQ(hooks_->state()->activity_reports_started, 2u);
  ASSERT_TRUE(eventually([&] { return reports_done(); }));
  EXPECT_EQ(reports(), 2u);
  // The second report is the dev one, which confirms that beta was dropped and not just delayed.
  EXPECT_EQ(fake_->requests("POST", std::string(kActivityPath))[1].json_body()["channel"], "dev");
}

// The first post carries the expired token and is rejected. One refresh follows, then a second
// post with the new token, so there are two posts and one refresh in all.
TEST_F(ActivityTest, RejectedReportRefreshesOnceAndPostsOnceMore) {
  StoredSession s = sign_in_directly();
  fake_->account().expire_access_tokens("u-1");
  hooks_->report_product_activity("stable", "linux", "1");
  ASSERT_TRUE(eventually([&] { return reports() == 2; }));
  auto posts = fake_->requests("POST", std::string(kActivityPath));
  EXPECT_EQ(posts[0].authorization, "Bearer " + s.access_token);
  auto now = hooks_->state()->session_copy();
  EXPECT_EQ(posts[1].authorization, "Bearer " + now->access_token);
  EXPECT_EQ(fake_->requests("POST", "/api/v1/auth/refresh").size(), 1u);
  // Here saving works, so the rotated pair must be in the store as well as in memory.
  EXPECT_EQ(load_stored_session(hooks_->state()->client), now);
}

TEST_F(ActivityTest, SlowAnswerIsDoneAndBusyLockGivesUp) {
  StoredSession s = sign_in_directly();
  // The limit of 300 ms lies well below the stall of 1500 ms, so the report ends by its own limit
  // and not because an answer came.
  hooks_->state()->activity_limit = 300ms;
  fake_->fail("POST", std::string(kActivityPath), CenterFault::stalled(1500ms), 1);
  // With the tokens expired, a report that did wait for its answer would be rejected and would go
  // on to refresh, which the empty refresh list would show.
  fake_->account().expire_access_tokens("u-1");
  hooks_->report_product_activity("stable", "linux", "1");
  ASSERT_TRUE(eventually([&] { return reports() == 1; }));
  // The report gives up after its limit and ends there, long before the
  // stalled 401 could lead to a refresh.
  ASSERT_TRUE(eventually([&] { return reports_done(); }));
  EXPECT_EQ(hooks_->state()->activity_reports_ended, 1u);
  EXPECT_EQ(reports(), 1u);
  EXPECT_TRUE(fake_->requests("POST", "/api/v1/auth/refresh").empty());

  // A rejection while another account operation holds the lock: no refresh.
  auto guard = hooks_->state()->account_lock.try_acquire();
  ASSERT_TRUE(guard);
  // Moves past the throttle. Without this the second report wouldn't start at all, and the checks
  // below would say nothing about the lock.
  monotonic_ = monotonic_.load() + 60s;
  hooks_->report_product_activity("stable", "linux", "1");
  ASSERT_TRUE(eventually([&] { return reports_done(); }));
  EXPECT_EQ(hooks_->state()->activity_reports_ended, 2u);
  // Two posts in total means the second report posted once and didn't try again after its
  // rejection. The stall applied to the first post only, so this one is answered without that
  // delay.
  EXPECT_EQ(reports(), 2u);
  EXPECT_TRUE(fake_->requests("POST", "/api/v1/auth/refresh").empty());
  // Neither the report that ran out of time nor the one that found the lock taken may change the
  // session.
  EXPECT_EQ(hooks_->state()->session_copy(), s);
}

}  // namespace
}  // namespace kiv::ai
