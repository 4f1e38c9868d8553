// The guarded AI send against faulty peers, each fault once, through
// kiv-invoke with a signed-in vendor session: the SMTP server failing at
// each step of its session, the mail center failing the outbound POST and
// the reconciling GET. For each: the answer, the fact the journal keeps and
// how many copies the peer holds. A send counts as failed only where
// nothing can have been delivered (no connection, TLS, login, a refusal up
// to the reply to the final dot); everything else stays unknown until
// reconciled, and no draft is ever sent twice.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/support/eventually.h"
#include "tests/support/send-faults/send_rig.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::testing {
namespace {

using json::Value;
using Step = SmtpFault::Step;
using Action = SmtpFault::Action;
using std::chrono::milliseconds;

constexpr milliseconds kStallMs{400};
constexpr const char* kOutbound = "/api/v1/mail/desktop/outbound";
constexpr const char* kMailboxes = "/api/v1/mail/desktop/mailboxes";

// `undispatched`: refused before the journal claim; the draft may go later.
enum class End { succeeded, queued, failed, pending, undispatched };

std::string_view end_name(End end) {
  constexpr std::string_view names[] = {"succeeded", "queued", "failed", "pending_unknown",
                                        "<none>"};
  return names[static_cast<int>(end)];
}

class SendFaultIntegration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);
    auto rig = SendRig::start({.invoke_bin = KIV_INVOKE_BIN});
    ASSERT_TRUE(rig) << rig.error();
    rig_ = std::move(*rig);
    session_ = rig_->launch();
    ASSERT_TRUE(session_->running());
    auto prepared = rig_->prepare(*session_);
    ASSERT_TRUE(prepared) << prepared.error() << "\n" << session_->err();
  }
  static void TearDownTestSuite() {
    if (session_) session_->finish();
    session_.reset();
    rig_.reset();
  }
  void SetUp() override {
    if (!rig_ || !session_ || !session_->running()) GTEST_SKIP() << "no rig";
  }

  // One confirmed send of a fresh draft, `arm` run right before it leaves;
  // the draft and the answer.
  struct Run {
    ai::DraftView draft;
    std::string reference;
    Value answer;
  };
  static Run send_once(
      SendRoute route, const std::string& to, const std::function<void()>& arm = [] {}) {
    Run run;
    auto draft = rig_->save_draft(route, to);
    EXPECT_TRUE(draft) << draft.error();
    if (!draft) return run;
    run.draft = *draft;
    run.reference = SendRig::reference(route, draft->id);
    const Value req = SendRig::request(*draft);
    auto token = SendRig::confirm(*session_, req);
    EXPECT_TRUE(token) << token.error() << "\n" << session_->err();
    if (!token) return run;
    arm();
    run.answer =
        session_->resolve("ai_send_draft", Value{{"req", SendRig::with_token(req, *token)}});
    if (!run.answer.is_object()) {
      ADD_FAILURE() << run.answer.dump() << "\n" << session_->err();
      run.answer = Value::object();
    }
    return run;
  }

  static bool listed(const std::string& draft_id) { return rig_->draft_stored(draft_id); }

  // Whether this build answers the reconcile command at all; its checks
  // run from the build that has it.
  static bool reconcile_built() {
    const Value probe =
        session_->resolve("ai_execution_reconcile", Value{{"reference", "center-"}});
    return !(probe.is_object() && probe.contains("error") &&
             probe["error"].value("message", "").ends_with("is not available in this build"));
  }

  // The answer, the fact, the copies, the draft's listing, and that a
  // second confirmation of the same draft is refused by the journal.
  static void expect_end(const Run& run, SendRoute route, End end, std::size_t copies,
                         const std::string& name) {
    const std::string& ref = run.reference;
    switch (end) {
      case End::succeeded:
        EXPECT_EQ(run.answer,
                  (Value{{"ok", true}, {"data", {{"kind", "approved"}, {"audit", "human"}}}}))
            << name;
        break;
      case End::queued:
        EXPECT_EQ(run.answer,
                  (Value{{"ok", true}, {"data", {{"kind", "queued"}, {"reference", ref}}}}))
            << name;
        break;
      case End::failed: {
        ASSERT_EQ(run.answer.value("ok", true), false) << name << ": " << run.answer.dump();
        const Value error = run.answer["error"];
        EXPECT_NE(error.value("code", ""), "AI_SEND_PENDING") << name;
        EXPECT_TRUE(error.value("message", "").ends_with("（" + ref + "）"))
            << name << ": " << error.dump();
        break;
      }
      case End::undispatched:
        EXPECT_EQ(run.answer.value("ok", true), false) << name << ": " << run.answer.dump();
        break;
      case End::pending: {
        const std::string text = route == SendRoute::smtp
                                     ? "发送结果未确认；请核对邮箱或回执，勿重发（" + ref + "）"
                                     : "发送结果未确认，请查询回执，勿重发（" + ref + "）";
        EXPECT_EQ(run.answer, (Value{{"ok", false},
                                     {"error", {{"code", "AI_SEND_PENDING"}, {"message", text}}}}))
            << name;
        break;
      }
    }
    const Value fact = SendRig::fact(*session_, ref);
    EXPECT_EQ(SendRig::state_of(fact), end_name(end)) << name << ": " << fact.dump();
    // The identity the send went out under.
    if (end != End::undispatched) {
      EXPECT_TRUE(SendRig::effect_of(fact).starts_with("<" + ref + "@")) << name;
    }
    EXPECT_EQ(rig_->copies(route, run.draft.id), copies) << name;
    if (route == SendRoute::center) {
      EXPECT_LE(rig_->center_posts(run.draft.id), 1u) << name;
    }
    EXPECT_EQ(listed(run.draft.id), end != End::succeeded) << name;
    const auto again = SendRig::confirm(*session_, SendRig::request(run.draft));
    if (end == End::undispatched) {
      EXPECT_TRUE(again) << name << ": " << again.error();
    } else if (end != End::succeeded) {
      ASSERT_FALSE(again) << name;
      EXPECT_NE(again.error().find("AI_SEND_ALREADY_DISPATCHED"), std::string::npos)
          << name << ": " << again.error();
    }
    EXPECT_EQ(rig_->copies(route, run.draft.id), copies) << name << " after the second try";
  }

  static std::unique_ptr<SendRig> rig_;
  static std::unique_ptr<InvokeSession> session_;
};
std::unique_ptr<SendRig> SendFaultIntegration::rig_;
std::unique_ptr<InvokeSession> SendFaultIntegration::session_;

TEST_F(SendFaultIntegration, EachSmtpFaultEndsSentFailedOrUnknownWithAtMostOneCopy) {
  struct Case {
    Step step;
    Action action;
    End end;
    std::size_t copies;
  };
  std::vector<Case> cases;
  // Up to the login nothing was sent: every failure is definite.
  for (Step step : {Step::connect, Step::greeting, Step::ehlo, Step::starttls, Step::auth}) {
    for (Action action : kSmtpFaultActions) {
      const bool goes_on = action == Action::stall && step != Step::connect;
      cases.push_back({step, action, goes_on ? End::succeeded : End::failed, goes_on ? 1u : 0u});
    }
  }
  const Case transaction[] = {
      // A refusal is definite; a connection that goes mid-transaction is
      // not known to the client, though nothing was delivered.
      {Step::mail, Action::drop, End::pending, 0},
      {Step::mail, Action::stall, End::succeeded, 1},
      {Step::mail, Action::temporary, End::failed, 0},
      {Step::mail, Action::permanent, End::failed, 0},
      {Step::rcpt, Action::drop, End::pending, 0},
      {Step::rcpt, Action::stall, End::succeeded, 1},
      {Step::rcpt, Action::temporary, End::failed, 0},
      {Step::rcpt, Action::permanent, End::failed, 0},
      {Step::data, Action::drop, End::pending, 0},
      {Step::data, Action::stall, End::succeeded, 1},
      {Step::data, Action::temporary, End::failed, 0},
      {Step::data, Action::permanent, End::failed, 0},
      {Step::body, Action::drop, End::pending, 0},
      {Step::body, Action::stall, End::succeeded, 1},
      {Step::body, Action::temporary, End::failed, 0},
      {Step::body, Action::permanent, End::failed, 0},
      // Dropped after the final dot the message was delivered unanswered.
      {Step::dot, Action::drop, End::pending, 1},
      {Step::dot, Action::stall, End::succeeded, 1},
      {Step::dot, Action::temporary, End::failed, 0},
      {Step::dot, Action::permanent, End::failed, 0},
      // After the 250 the send is done, whatever the goodbye does.
      {Step::accepted, Action::drop, End::succeeded, 1},
      {Step::accepted, Action::stall, End::succeeded, 1},
      {Step::accepted, Action::temporary, End::succeeded, 1},
      {Step::accepted, Action::permanent, End::succeeded, 1},
  };
  cases.insert(cases.end(), std::begin(transaction), std::end(transaction));

  int n = 0;
  for (const Case& c : cases) {
    const std::string name = std::string(smtp_fault_step_name(c.step)) + "/" +
                             std::string(smtp_fault_action_name(c.action));
    const Run run = send_once(SendRoute::smtp, "r" + std::to_string(++n) + "@example.test", [&] {
      ASSERT_TRUE(rig_->smtp().set_fault(SmtpFault{c.step, c.action, kStallMs})) << name;
    });
    ASSERT_TRUE(rig_->smtp().set_fault(std::nullopt));
    expect_end(run, SendRoute::smtp, c.end, c.copies, name);
  }
  EXPECT_EQ(session_->err().find("alice-secret"), std::string::npos);
}

TEST_F(SendFaultIntegration, EachCenterPostFaultEndsQueuedFailedOrUnknownAndReconcilesOnce) {
  struct Case {
    const char* name;
    CenterFault fault;
    End end;
    std::size_t copies;
  };
  const Case cases[] = {
      // The center is down before the send: the mailbox check fails and
      // nothing is journalled.
      {"refused before", CenterFault::refused(), End::undispatched, 0},
      // The POST's connection was never made: nothing can have arrived, so
      // the send failed for certain (and is still never sent again).
      {"refused at the post", CenterFault::refused_after(), End::failed, 0},
      // Once connected the request may have been read, whatever came next.
      {"dropped before reading", CenterFault::dropped_unread(), End::pending, 0},
      {"dropped after reading", CenterFault::dropped_read(), End::pending, 0},
      {"accepted then dropped", CenterFault::dropped(), End::pending, 1},
      {"stalled", CenterFault::stalled(kStallMs), End::queued, 1},
      {"answered 500", CenterFault::answer(500), End::pending, 0},
      {"body cut", CenterFault::cut(), End::pending, 1},
  };
  for (const Case& c : cases) {
    // A refusal after an answer starts after the mailbox check, the last
    // request before the POST.
    const bool after = c.fault.kind == CenterFault::Kind::refuse_after;
    const Run run = send_once(SendRoute::center, "bob@example.test", [&] {
      rig_->center().fail(after ? "GET" : "POST", after ? kMailboxes : kOutbound, c.fault);
    });
    rig_->center().clear_faults();
    expect_end(run, SendRoute::center, c.end, c.copies, c.name);
    if (after) {
      // The mail-center client's own error, with the reference.
      EXPECT_EQ(run.answer["error"],
                (Value{{"code", "MAIL_NETWORK"},
                       {"message",
                        "无法连接邮件中心；已保存的内容仍可离线查看。（" + run.reference + "）"}}))
          << c.name;
    }

    // Reconciled: what the center holds decides, the draft goes once sent.
    if (c.end == End::failed || c.end == End::undispatched || !reconcile_built()) continue;
    const Value settled =
        session_->resolve("ai_execution_reconcile", Value{{"reference", run.reference}});
    if (c.copies == 1) {
      EXPECT_EQ(settled,
                (Value{{"ok", true}, {"data", {{"reference", run.reference}, {"state", "sent"}}}}))
          << c.name;
      EXPECT_EQ(SendRig::state_of(SendRig::fact(*session_, run.reference)), "succeeded") << c.name;
      EXPECT_FALSE(listed(run.draft.id)) << c.name;
    } else {
      EXPECT_EQ(
          settled,
          (Value{{"ok", false},
                 {"error",
                  {{"code", "AI_SEND_PENDING"}, {"message", "原发送结果仍未确认，请勿重发"}}}}))
          << c.name;
      EXPECT_EQ(SendRig::state_of(SendRig::fact(*session_, run.reference)), "pending_unknown")
          << c.name;
    }
    EXPECT_LE(rig_->center_posts(run.draft.id), 1u) << c.name;
  }
}

TEST_F(SendFaultIntegration, ACenterItemPendingAWhileReconcilesQueuedThenSucceeded) {
  if (!reconcile_built()) GTEST_SKIP() << "no reconcile command in this build";
  rig_->center().set_send_delay(std::chrono::seconds(30));
  const Run run = send_once(SendRoute::center, "carol@example.test");
  expect_end(run, SendRoute::center, End::queued, 1, "queued");
  const Value pending =
      session_->resolve("ai_execution_reconcile", Value{{"reference", run.reference}});
  EXPECT_EQ(pending,
            (Value{{"ok", true}, {"data", {{"reference", run.reference}, {"state", "pending"}}}}));
  EXPECT_EQ(SendRig::state_of(SendRig::fact(*session_, run.reference)), "queued");
  ASSERT_TRUE(rig_->center().set_outbound_status(run.draft.id, "sent"));
  rig_->center().set_send_delay(milliseconds(0));
  const Value sent =
      session_->resolve("ai_execution_reconcile", Value{{"reference", run.reference}});
  EXPECT_EQ(sent,
            (Value{{"ok", true}, {"data", {{"reference", run.reference}, {"state", "sent"}}}}));
  EXPECT_EQ(SendRig::state_of(SendRig::fact(*session_, run.reference)), "succeeded");
  EXPECT_FALSE(listed(run.draft.id));
}

TEST_F(SendFaultIntegration, EachCenterQueryFaultLeavesTheFactUnknownUntilAnAnswerCounts) {
  if (!reconcile_built()) GTEST_SKIP() << "no reconcile command in this build";
  // An item the center holds whose send nobody confirmed.
  const Run run = send_once(SendRoute::center, "dave@example.test",
                            [] { rig_->center().fail("POST", kOutbound, CenterFault::dropped()); });
  rig_->center().clear_faults();
  expect_end(run, SendRoute::center, End::pending, 1, "the send");

  const struct {
    const char* name;
    CenterFault fault;
  } faults[] = {
      {"refused", CenterFault::refused()},
      {"dropped before reading", CenterFault::dropped_unread()},
      {"dropped after reading", CenterFault::dropped_read()},
      {"answered then dropped", CenterFault::dropped()},
      {"answered 500", CenterFault::answer(500)},
      {"body cut", CenterFault::cut()},
  };
  for (const auto& f : faults) {
    rig_->center().fail("GET", kOutbound, f.fault);
    const Value answer =
        session_->resolve("ai_execution_reconcile", Value{{"reference", run.reference}});
    rig_->center().clear_faults();
    EXPECT_EQ(answer.value("ok", true), false) << f.name << ": " << answer.dump();
    const std::string code = answer["error"].value("code", "");
    EXPECT_TRUE(code == "MAIL_NETWORK" || code == "MAIL_UNAVAILABLE") << f.name << ": " << code;
    EXPECT_EQ(SendRig::state_of(SendRig::fact(*session_, run.reference)), "pending_unknown")
        << f.name;
    EXPECT_TRUE(listed(run.draft.id)) << f.name;
  }
  // A late answer still counts.
  rig_->center().fail("GET", kOutbound, CenterFault::stalled(kStallMs));
  const Value late =
      session_->resolve("ai_execution_reconcile", Value{{"reference", run.reference}});
  rig_->center().clear_faults();
  EXPECT_EQ(late,
            (Value{{"ok", true}, {"data", {{"reference", run.reference}, {"state", "sent"}}}}));
  EXPECT_EQ(SendRig::state_of(SendRig::fact(*session_, run.reference)), "succeeded");
  EXPECT_EQ(rig_->center_posts(run.draft.id), 1u);
}

TEST_F(SendFaultIntegration, AKillAtEachPausePointLeavesNothingDispatchedAndNothingSentTwice) {
  auto dir = TempDir::create("kiv-send-pauses");
  ASSERT_TRUE(dir) << dir.error();
  const auto pauses = dir->path();
  const char* points[] = {"after-decision", "after-claim", "before-send", "before-outcome"};
  auto release = [&](const char* point, bool on) {
    const auto file = pauses / (std::string(point) + ".release");
    if (on) {
      ASSERT_TRUE(write_file(file, "go\n"));
    } else {
      std::filesystem::remove(file);
    }
  };
  for (const char* point : points) release(point, true);
  auto paused = [&] {
    return rig_->launch({"KIV_TEST_PAUSE_AT=after-decision,after-claim,before-send,before-outcome",
                         "KIV_TEST_PAUSE_DIR=" + pauses.string()});
  };
  session_->finish();
  session_ = paused();

  for (SendRoute route : {SendRoute::smtp, SendRoute::center}) {
    for (const char* point : points) {
      const std::string name = std::string(send_route_name(route)) + " at " + point;
      auto draft = rig_->save_draft(route, "kill@example.test");
      ASSERT_TRUE(draft) << draft.error();
      const std::string ref = SendRig::reference(route, draft->id);
      const Value req = SendRig::request(*draft);
      auto token = SendRig::confirm(*session_, req);
      ASSERT_TRUE(token) << name << ": " << token.error();
      release(point, false);
      session_->send("ai_send_draft", Value{{"req", SendRig::with_token(req, *token)}});
      const auto reached = pauses / (std::string(point) + "." + ref + ".reached");
      ASSERT_TRUE(eventually([&] { return std::filesystem::exists(reached); })) << name;
      // Held there: the journal as a kill -9 leaves it.
      const Value held = rig_->fact_on_disk(ref);
      const bool claimed = std::string_view(point) != "after-decision";
      EXPECT_EQ(SendRig::state_of(held), claimed ? "dispatched" : "<none>") << name;
      session_->kill_hard();
      release(point, true);
      session_ = paused();

      // The restart settled it without sending; only what had left arrived.
      const std::size_t sent_before = std::string_view(point) == "before-outcome" ? 1 : 0;
      const Value fact = SendRig::fact(*session_, ref);
      EXPECT_EQ(SendRig::state_of(fact), claimed ? "pending_unknown" : "<none>") << name;
      EXPECT_EQ(rig_->copies(route, draft->id), sent_before) << name;
      const auto again = SendRig::confirm(*session_, req);
      if (claimed) {
        ASSERT_FALSE(again) << name;
        EXPECT_NE(again.error().find("AI_SEND_ALREADY_DISPATCHED"), std::string::npos)
            << name << ": " << again.error();
      } else {
        // Nothing was journalled: the draft may go, once.
        ASSERT_TRUE(again) << name << ": " << again.error();
        const Value sent =
            session_->resolve("ai_send_draft", Value{{"req", SendRig::with_token(req, *again)}});
        EXPECT_EQ(sent.value("ok", false), true) << name << ": " << sent.dump();
        EXPECT_EQ(rig_->copies(route, draft->id), 1u) << name;
        continue;
      }
      if (route == SendRoute::center && reconcile_built()) {
        const Value settled =
            session_->resolve("ai_execution_reconcile", Value{{"reference", ref}});
        EXPECT_EQ(settled.value("ok", false), sent_before == 1) << name << ": " << settled.dump();
        EXPECT_EQ(SendRig::state_of(SendRig::fact(*session_, ref)),
                  sent_before == 1 ? "succeeded" : "pending_unknown")
            << name;
      }
      EXPECT_EQ(rig_->copies(route, draft->id), sent_before) << name;
    }
  }
  session_->finish();
  session_ = rig_->launch();
}

}  // namespace
}  // namespace kiv::testing
