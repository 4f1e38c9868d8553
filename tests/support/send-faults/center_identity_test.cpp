// A mail-center send from a vendor session that never asked who it is (no
// ai_account_me since the sign-in, in this process or an earlier one): the
// fact must carry the vendor user id, or its reconciliation, which compares
// that id, could never book it. The send asks the account service once
// before anything is journalled; unanswered, it does not start.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "base/json.h"
#include "tests/support/send-faults/send_rig.h"

namespace kiv::testing {
namespace {

using json::Value;

constexpr const char* kWhoAmI = "/api/v1/auth/me";
constexpr const char* kOutboundPosts = "/api/v1/mail/desktop/outbound";

class CenterIdentityIntegration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);
    auto rig = SendRig::start({.invoke_bin = KIV_INVOKE_BIN, .ask_account_me = false});
    ASSERT_TRUE(rig) << rig.error();
    rig_ = std::move(*rig);
    auto first = rig_->launch();
    ASSERT_TRUE(first->running());
    auto prepared = rig_->prepare(*first);
    ASSERT_TRUE(prepared) << prepared.error() << "\n" << first->err();
    EXPECT_EQ(first->finish(), 0) << first->err();
  }
  static void TearDownTestSuite() { rig_.reset(); }
  void SetUp() override {
    if (!rig_) GTEST_SKIP() << "no rig";
  }

  struct Sent {
    ai::DraftView draft;
    std::string reference;
    Value answer;
  };
  // A fresh draft confirmed and sent; the draft and the answer.
  static Sent send(InvokeSession& s, SendRoute route) {
    Sent sent;
    auto draft = rig_->save_draft(route, "bob@example.test");
    EXPECT_TRUE(draft) << draft.error();
    if (!draft) return sent;
    sent.draft = *draft;
    sent.reference = SendRig::reference(route, draft->id);
    const Value req = SendRig::request(*draft);
    auto token = SendRig::confirm(s, req);
    EXPECT_TRUE(token) << token.error() << "\n" << s.err();
    if (token) {
      sent.answer = s.resolve("ai_send_draft", Value{{"req", SendRig::with_token(req, *token)}});
    }
    return sent;
  }
  static Value queued(const std::string& reference) {
    return Value{{"ok", true}, {"data", {{"kind", "queued"}, {"reference", reference}}}};
  }
  static std::size_t asked_who() { return rig_->center().requests("GET", kWhoAmI).size(); }
  static std::string session_of(const Value& fact) {
    return fact.is_object() ? fact.value("session_id", "<none>") : "<no fact>";
  }

  static std::unique_ptr<SendRig> rig_;
};
std::unique_ptr<SendRig> CenterIdentityIntegration::rig_;

TEST_F(CenterIdentityIntegration, AFreshProcessLearnsItsUserIdBeforeTheClaimAndReconciles) {
  ASSERT_EQ(asked_who(), 0u);
  auto s = rig_->launch();
  ASSERT_TRUE(s->running());

  // A local send needs no vendor user id and asks nobody.
  const Sent local = send(*s, SendRoute::smtp);
  EXPECT_EQ(local.answer,
            (Value{{"ok", true}, {"data", {{"kind", "approved"}, {"audit", "human"}}}}));
  EXPECT_EQ(asked_who(), 0u);

  // The account service does not say who the session is: nothing starts,
  // and the draft may go later.
  rig_->center().fail("GET", kWhoAmI, CenterFault::answer(500), -1);
  const Sent refused = send(*s, SendRoute::center);
  rig_->center().clear_faults();
  EXPECT_EQ(refused.answer,
            (Value{{"ok", false},
                   {"error",
                    {{"code", "AI_SEND_SCOPE"}, {"message", "发送账号、草稿或批准版本已失效"}}}}))
      << s->err();
  EXPECT_GE(asked_who(), 1u);
  EXPECT_TRUE(SendRig::fact(*s, refused.reference).is_null());
  EXPECT_EQ(rig_->center_posts(refused.draft.id), 0u);
  EXPECT_TRUE(rig_->draft_stored(refused.draft.id));

  // Answered, the same draft goes, journalled under the vendor user.
  const std::size_t before = asked_who();
  const Value req = SendRig::request(refused.draft);
  auto token = SendRig::confirm(*s, req);
  ASSERT_TRUE(token) << token.error();
  const Value answer =
      s->resolve("ai_send_draft", Value{{"req", SendRig::with_token(req, *token)}});
  EXPECT_EQ(answer, queued(refused.reference)) << s->err();
  EXPECT_EQ(asked_who(), before + 1);
  const Value fact = SendRig::fact(*s, refused.reference);
  EXPECT_EQ(session_of(fact), SendRig::vendor_user()) << fact.dump();
  EXPECT_EQ(rig_->center_posts(refused.draft.id), 1u);

  // The mail center sent it: the reconciliation books it and the draft goes.
  EXPECT_EQ(s->resolve("ai_execution_reconcile", Value{{"reference", refused.reference}}),
            (Value{{"ok", true}, {"data", {{"reference", refused.reference}, {"state", "sent"}}}}));
  EXPECT_EQ(SendRig::state_of(SendRig::fact(*s, refused.reference)), "succeeded");
  EXPECT_FALSE(rig_->draft_stored(refused.draft.id));
  EXPECT_EQ(s->finish(), 0) << s->err();

  // The id was kept: the next process neither asks again nor journals less.
  const std::size_t learnt = asked_who();
  auto next = rig_->launch();
  ASSERT_TRUE(next->running());
  const Sent later = send(*next, SendRoute::center);
  EXPECT_EQ(later.answer, queued(later.reference)) << next->err();
  EXPECT_EQ(asked_who(), learnt);
  EXPECT_EQ(session_of(SendRig::fact(*next, later.reference)), SendRig::vendor_user());
  EXPECT_EQ(next->resolve("ai_execution_reconcile", Value{{"reference", later.reference}}),
            (Value{{"ok", true}, {"data", {{"reference", later.reference}, {"state", "sent"}}}}));
  EXPECT_EQ(SendRig::state_of(SendRig::fact(*next, later.reference)), "succeeded");
  EXPECT_EQ(rig_->center().requests("POST", kOutboundPosts).size(), 2u);
  EXPECT_EQ(next->finish(), 0) << next->err();
}

}  // namespace
}  // namespace kiv::testing
