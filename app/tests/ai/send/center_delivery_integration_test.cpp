// AI drafts delivered to the fake mail center: a confirmed send, a send
// whose answer was cut after the mail center took it (sent once, settled by
// the reconciliation), and routes whose account changed meanwhile.
#include <gtest/gtest.h>

#include "app/ai/send/center_delivery.h"
#include "app/center/commands.h"
#include "app/tests/center/center_fake_harness.h"

namespace kiv::app {
namespace {

using center::testing::kFakeBoxA;
using center::testing::kFakeBoxB;
using kiv::testing::CenterFault;

// Serves both directions: a POST hands over a mail, and a GET asks what became of it. Faults and
// request counts therefore always name the method too.
constexpr const char* kDeliveryOutboundPath = "/api/v1/mail/desktop/outbound";

// Signs in to the fake mail center and adds two mailboxes through the real commands, so that
// routes are prepared against stored accounts.
class CenterDeliveryIntegration : public center::testing::CenterFakeTest {
 protected:
  void SetUp() override {
    CenterFakeTest::SetUp();
    const std::string connection = sign_in();
    auto added =
        run(center::center_accounts_add(state(), center_, connection, {kFakeBoxA, kFakeBoxB}));
    ASSERT_TRUE(added.ok()) << added.error().display();
    // A snapshot taken at set-up. The tests use its ids and rely on the first entry being mailbox
    // A; later account changes do not show up in it.
    accounts_ = *center::center_load_accounts(state());
  }

  // The draft id doubles as the request id that the mail center sees, so each test can find its
  // own mail again. The account id needs the "center:" prefix to be routed this way.
  DraftView draft(const std::string& id) const {
    return {id, "", "x@y.test, z@y.test", "Report", "Text", "", "center:" + accounts_[0].id, 0};
  }

  // Counts the sends carrying one request id, which is how a repeated send would show up. A body
  // without the field reads as an empty string and does not match.
  std::size_t posts_with(const std::string& request_id) const {
    std::size_t n = 0;
    for (const auto& r : fake_->requests("POST", kDeliveryOutboundPath)) {
      n += r.json_body().value("request_id", "") == request_id;
    }
    return n;
  }

  std::vector<center::Account> accounts_;
};

TEST_F(CenterDeliveryIntegration, AConfirmedSend) {
  const std::string id = "11111111-2222-4333-8444-555555555555";
  auto route = run(prepare_center_delivery(state(), draft(id)));
  ASSERT_TRUE(route) << route.error().display();
  EXPECT_TRUE(fake_->requests("POST", kDeliveryOutboundPath).empty());  // nothing sent yet
  ASSERT_TRUE(route->verify_account());
  ASSERT_TRUE(route->verify_account());  // as often as the sending path likes
  // Delivering takes the route by move, so one prepared route stands for one send and is not used
  // again afterwards.
  auto answer = run(deliver(std::move(*route)));
  ASSERT_TRUE(answer) << answer.error().error.display();
  EXPECT_TRUE(center_delivery_confirmed(*answer, id));
  auto posts = fake_->requests("POST", kDeliveryOutboundPath);
  ASSERT_EQ(posts.size(), 1u);
  // The mailbox is named in the query string as well as in the body, and both must agree.
  EXPECT_EQ(posts[0].query_value("mailbox"), kFakeBoxA);
  const json::Value body = posts[0].json_body();
  // The exact number of fields is checked, so adding or dropping one in the request has to be
  // matched here.
  EXPECT_EQ(body.size(), 13u);
  EXPECT_EQ(body["mailbox"], kFakeBoxA);
  // The single recipient string of the draft is split at the comma, and the blank after it is
  // removed.
  EXPECT_EQ(body["to"], json::Value({"x@y.test", "z@y.test"}));
  EXPECT_EQ(body["send"], true);
  EXPECT_EQ(fake_->outbound(kFakeBoxA).at(0)["status"], "sent");
}

TEST_F(CenterDeliveryIntegration, ACutAnswerIsSentOnceAndReconciledAsSent) {
  const std::string id = "22222222-3333-4444-8555-666666666666";
  auto route = run(prepare_center_delivery(state(), draft(id)));
  ASSERT_TRUE(route) << route.error().display();
  // Set after the route is prepared, so that it meets the send itself.
  fake_->fail("POST", kDeliveryOutboundPath, CenterFault::cut());
  auto answer = run(deliver(std::move(*route)));
  // Unconfirmed: the exchange failed, though the mail center took it.
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().error.code, "MAIL_NETWORK");
  EXPECT_FALSE(answer.error().never_connected);
  // One request in total: the failed exchange did not lead to a second attempt.
  EXPECT_EQ(posts_with(id), 1u);

  // The record names the mail by two values: the account, written as the draft's account id behind
  // "mailbox:", and the draft id as the idempotency key.
  ai::FactRecord fact;
  fact.resource = "mailbox:center:" + accounts_[0].id;
  fact.idempotency_uuid = id;
  auto outcome = run(reconcile_center_delivery(state(), center_, fact));
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(*outcome, (CenterReconciliation{CenterSendOutcome::sent, "sent"}));
  // Reconciling asks and does not send, so the count stays at one.
  EXPECT_EQ(posts_with(id), 1u);
  auto asked = fake_->requests("GET", kDeliveryOutboundPath);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().query_value("id"), id);

  // Another mailbox does not hold the item: still pending.
  fact.resource = "mailbox:center:" + accounts_[1].id;
  // Not finding the item is no proof that it was never sent, so the answer is an error that leaves
  // the matter open rather than a failed outcome.
  EXPECT_EQ(run(reconcile_center_delivery(state(), center_, fact)).error().code, "AI_SEND_PENDING");
  // A cached answer is not trusted.
  fact.resource = "mailbox:center:" + accounts_[0].id;
  fake_->stop();
  // The same question was answered "sent" a moment ago. With the mail center gone it must fail
  // rather than repeat that earlier answer.
  EXPECT_EQ(run(reconcile_center_delivery(state(), center_, fact)).error().code, "MAIL_NETWORK");
  // The mail center is still stopped, so getting INVALID_ARGUMENT and not MAIL_NETWORK shows that
  // the id is checked before any request is made.
  fact.idempotency_uuid = "not-a-uuid";
  EXPECT_EQ(run(reconcile_center_delivery(state(), center_, fact)).error().code,
            "INVALID_ARGUMENT");
}

TEST_F(CenterDeliveryIntegration, ADroppedConnectionAfterTheSendIsNotRepeated) {
  const std::string id = "33333333-4444-4555-8666-777777777777";
  auto route = run(prepare_center_delivery(state(), draft(id)));
  ASSERT_TRUE(route);
  fake_->fail("POST", kDeliveryOutboundPath, CenterFault::dropped());
  auto answer = run(deliver(std::move(*route)));
  ASSERT_FALSE(answer);
  EXPECT_FALSE(answer.error().never_connected);
  EXPECT_EQ(posts_with(id), 1u);
  // The mail center did send the mail although the client saw an error. A retry would have risked
  // a second copy.
  EXPECT_EQ(fake_->outbound(kFakeBoxA).at(0)["status"], "sent");
}

// Only a connection never made tells that nothing reached the mail center;
// a request it read and dropped, carried out or not, may have arrived.
TEST_F(CenterDeliveryIntegration, OnlyAConnectionNeverMadeIsKnownNotToHaveArrived) {
  // Each case has its own id, so no request can be taken for a repeat of an earlier one. The 500
  // row shows that even a complete error answer does not count as "never arrived".
  const struct {
    const char* name;
    const char* id;
    CenterFault fault;
    bool never_connected;
  } cases[] = {
      {"refused", "55555555-6666-4777-8888-000000000001", CenterFault::refused(), true},
      {"dropped before reading", "55555555-6666-4777-8888-000000000002",
       CenterFault::dropped_unread(), false},
      {"dropped after reading", "55555555-6666-4777-8888-000000000003", CenterFault::dropped_read(),
       false},
      {"answered 500", "55555555-6666-4777-8888-000000000004", CenterFault::answer(500), false},
  };
  for (const auto& c : cases) {
    auto route = run(prepare_center_delivery(state(), draft(c.id)));
    ASSERT_TRUE(route) << c.name << ": " << route.error().display();
    fake_->fail("POST", kDeliveryOutboundPath, c.fault);
    auto answer = run(deliver(std::move(*route)));
    // Cleared before the next case prepares its route, so a fault acts on one delivery alone.
    fake_->clear_faults();
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().never_connected, c.never_connected) << c.name;
  }
}

TEST_F(CenterDeliveryIntegration, RoutesCheckTheirAccount) {
  const std::string id = "44444444-5555-4666-8777-888888888888";
  auto route = run(prepare_center_delivery(state(), draft(id)));
  ASSERT_TRUE(route);
  // Renaming does not matter; switching the mailbox off does.
  ASSERT_TRUE(
      run(center::center_account_update(state(), center_, accounts_[0].id, "New", false)).ok());
  // The last argument of the update is the "disabled" flag: false above kept the mailbox on under
  // its new name, true below switches it off.
  EXPECT_TRUE(route->verify_account());
  ASSERT_TRUE(
      run(center::center_account_update(state(), center_, accounts_[0].id, "New", true)).ok());
  // The route was prepared while the mailbox was still on. The check looks at the account as it is
  // now, so a change between preparing and sending is caught.
  EXPECT_EQ(route->verify_account().error().code, "MAIL_AUTH_REQUIRED");
  EXPECT_TRUE(fake_->requests("POST", kDeliveryOutboundPath).empty());

  struct Refusal {
    DraftView draft;
    const char* code;
  };
  DraftView local = draft(id);
  // The account exists, but without the prefix the id does not name a mail center account, so it
  // is refused as invalid and not as missing.
  local.accountId = accounts_[1].id;  // no "center:" prefix
  DraftView unknown = draft(id);
  unknown.accountId = "center:nobody";
  DraftView disabled = draft(id);  // accounts_[0] is switched off now
  DraftView bad_to = draft(id);
  // Uses the second mailbox, which is still on, so that the bad recipient is the one reason left
  // for the refusal.
  bad_to.accountId = "center:" + accounts_[1].id;
  bad_to.to = "nobody";
  for (const auto& r : std::vector<Refusal>{{local, "INVALID_ARGUMENT"},
                                            {unknown, "MAIL_NOT_FOUND"},
                                            {disabled, "INVALID_ARGUMENT"},
                                            {bad_to, "INVALID_ARGUMENT"}}) {
    auto refused = run(prepare_center_delivery(state(), r.draft));
    ASSERT_FALSE(refused) << r.draft.accountId;
    EXPECT_EQ(refused.error().code, r.code) << r.draft.accountId;
  }
  // Every refusal came while preparing, before any mail was handed over.
  EXPECT_TRUE(fake_->requests("POST", kDeliveryOutboundPath).empty());
}

}  // namespace
}  // namespace kiv::app
