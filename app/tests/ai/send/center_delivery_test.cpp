// The checks, the request and the reading of answers of the mail-center
// delivery of AI drafts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ai/send/center_delivery.h"
#include "base/json.h"

namespace kiv::app {
namespace {

using json::Value;

// Follows one fixed draft through a delivery using plain values, with no store or network.
// check_center_draft accepts or refuses the draft, center_delivery_request turns it into a POST,
// and center_delivery_confirmed reads the immediate answer. For a send whose result stayed open,
// center_reconciliation_request asks for the item and read_center_reconciliation judges what came
// back. The draft id ties the steps together: it is the request's id and request_id, the revision
// a confirming answer must repeat, and the compose revision that marks an item as this send's own.
constexpr const char* kDeliveryId = "6f1c1d0e-6a3b-4c61-9a53-7f6f0b6d2a11";

// The values are positional: id, inReplyTo, to, subject, body, quoted, account id and creation
// time. Each call returns a new draft that passes the checks, so an edit made by one case cannot
// reach the next.
DraftView delivery_draft() {
  return {kDeliveryId, "", "a@x.test, b@y.test", "Subject", "Body", "", "center:acc", 0};
}

std::string delivery_recipients(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? ", r" : "r") + std::to_string(i) + "@x.test";
  return out;
}

TEST(CenterDeliveryChecks, Table) {
  struct Case {
    const char* name;
    // Edits one field of an otherwise acceptable draft, so a refusal can only come from that edit.
    std::function<void(DraftView&)> change;
    bool accepted;
  };
  // The limits are tested on both sides: 50 and 51 recipients, 500 and 501 subject bytes,
  // 1,048,576 and 1,048,577 body bytes. Blank pieces are dropped before counting, so 50 addresses
  // followed by ",  , ," still count as 50, while " , " leaves none and is refused.
  const std::vector<Case> cases = {
      {"as written", [](DraftView&) {}, true},
      {"braced upper-case id",
       [](DraftView& d) { d.id = "{6F1C1D0E-6A3B-4C61-9A53-7F6F0B6D2A11}"; }, true},
      {"urn id", [](DraftView& d) { d.id = std::string("urn:uuid:") + kDeliveryId; }, true},
      {"id missing a digit", [](DraftView& d) { d.id = "6f1c1d0e-6a3b-4c61-9a53-7f6f0b6d2a1"; },
       false},
      {"50 recipients", [](DraftView& d) { d.to = delivery_recipients(50); }, true},
      {"51 recipients", [](DraftView& d) { d.to = delivery_recipients(51); }, false},
      {"empty pieces do not count", [](DraftView& d) { d.to = delivery_recipients(50) + ",  , ,"; },
       true},
      {"no recipient", [](DraftView& d) { d.to = " , "; }, false},
      {"blank", [](DraftView& d) { d.to = "   "; }, false},
      {"no @", [](DraftView& d) { d.to = "ax.test"; }, false},
      {"two @", [](DraftView& d) { d.to = "a@b@x.test"; }, false},
      {"nothing before @", [](DraftView& d) { d.to = "@x.test"; }, false},
      {"domain starts with a dot", [](DraftView& d) { d.to = "a@.x.test"; }, false},
      {"domain without a dot", [](DraftView& d) { d.to = "a@localhost"; }, false},
      {"line break in to", [](DraftView& d) { d.to = "a@x.test\r\nBcc: c@x.test"; }, false},
      {"line break in subject", [](DraftView& d) { d.subject = "a\nb"; }, false},
      {"subject of 500 bytes", [](DraftView& d) { d.subject = std::string(500, 's'); }, true},
      {"subject of 501 bytes", [](DraftView& d) { d.subject = std::string(501, 's'); }, false},
      {"body of 1 MiB", [](DraftView& d) { d.body = std::string(1'048'576, 'b'); }, true},
      {"body one byte over", [](DraftView& d) { d.body = std::string(1'048'577, 'b'); }, false},
  };
  for (const auto& c : cases) {
    DraftView draft = delivery_draft();
    c.change(draft);
    auto checked = check_center_draft(draft);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.name;
    if (!checked) {
      // Each refusal has the same code and text, whatever the reason, so only the case name tells
      // which rule was being tested.
      EXPECT_EQ(checked.error(), AppError("INVALID_ARGUMENT", "邮件中心操作失败，请重试。"))
          << c.name;
    }
  }
}

TEST(CenterDeliveryChecks, TheBodyIsANewOutboundItemSentAtOnce) {
  center::Account account;
  account.email = "box@x.test";
  // The mailbox in the request comes from the account's email; the draft itself only carries
  // "center:acc".
  auto request = center_delivery_request(delivery_draft(), account);
  EXPECT_EQ(request.method, center::RequestMethod::POST);
  EXPECT_EQ(request.path, "/outbound");
  EXPECT_TRUE(request.query.empty());
  // Must stop the test on an absent body, because the next check dereferences it.
  ASSERT_TRUE(request.body);
  EXPECT_EQ(json::write_ordered(*request.body),
            R"({"attachments":[],"cc":[],"id":"6f1c1d0e-6a3b-4c61-9a53-7f6f0b6d2a11",)"
            R"("include_attachments":false,"include_original":false,"mailbox":"box@x.test",)"
            R"("mode":"new","request_id":"6f1c1d0e-6a3b-4c61-9a53-7f6f0b6d2a11","revision":"new",)"
            R"("send":true,"subject":"Subject","text":"Body","to":["a@x.test","b@y.test"]})");
}

TEST(CenterDeliveryChecks, OnlyAQueuedAnswerOfTheDraftConfirms) {
  // Each refused object breaks one condition: queued is false, the revision differs, the id
  // differs, or queued is the string "true" instead of a boolean. A null answer counts as
  // unconfirmed and does not throw.
  const std::vector<std::pair<const char*, bool>> cases = {
      {R"({"id":"6f1c1d0e-6a3b-4c61-9a53-7f6f0b6d2a11","revision":"6f1c1d0e-6a3b-4c61-9a53-7f6f0b6d2a11","queued":true})",
       true},
      {R"({"id":"6f1c1d0e-6a3b-4c61-9a53-7f6f0b6d2a11","revision":"6f1c1d0e-6a3b-4c61-9a53-7f6f0b6d2a11","queued":false})",
       false},
      {R"({"id":"6f1c1d0e-6a3b-4c61-9a53-7f6f0b6d2a11","revision":"other","queued":true})", false},
      {R"({"id":"other","revision":"6f1c1d0e-6a3b-4c61-9a53-7f6f0b6d2a11","queued":true})", false},
      {R"({"id":"6f1c1d0e-6a3b-4c61-9a53-7f6f0b6d2a11","revision":"6f1c1d0e-6a3b-4c61-9a53-7f6f0b6d2a11","queued":"true"})",
       false},
      {R"(null)", false},
  };
  for (const auto& [answer, confirmed] : cases) {
    EXPECT_EQ(center_delivery_confirmed(Value::parse(answer), kDeliveryId), confirmed) << answer;
  }
}

TEST(CenterDeliveryChecks, ReconciliationReadsTheSendsOwnItem) {
  center::Account account;
  account.email = "box@x.test";
  // A null status leaves the key out altogether, which is how the row with the outcome text
  // "unknown" is made.
  auto item = [](const char* mailbox, const char* revision, const char* status) {
    Value v = {{"id", kDeliveryId}, {"mailbox", mailbox}, {"compose", {{"revision", revision}}}};
    if (status) v["status"] = status;
    return v;
  };
  struct Case {
    std::vector<Value> items;
    std::optional<CenterReconciliation> outcome;  // none: AI_SEND_PENDING
  };
  using enum CenterSendOutcome;
  // An item counts only if both its mailbox and its compose revision match; otherwise the send
  // stays pending. Statuses are compared with case, so "Sent" is unknown but keeps its own text.
  // In the two-item row the other mailbox's "sent" is passed over and the matching item's "failed"
  // decides.
  const std::vector<Case> cases = {
      {{item("box@x.test", kDeliveryId, "sent")}, CenterReconciliation{sent, "sent"}},
      {{item("box@x.test", kDeliveryId, "pending")}, CenterReconciliation{in_progress, "pending"}},
      {{item("box@x.test", kDeliveryId, "sending")}, CenterReconciliation{in_progress, "sending"}},
      {{item("box@x.test", kDeliveryId, "failed")}, CenterReconciliation{failed, "failed"}},
      {{item("box@x.test", kDeliveryId, "draft")}, CenterReconciliation{unknown, "draft"}},
      {{item("box@x.test", kDeliveryId, "queued")}, CenterReconciliation{unknown, "queued"}},
      {{item("box@x.test", kDeliveryId, "Sent")}, CenterReconciliation{unknown, "Sent"}},
      {{item("box@x.test", kDeliveryId, nullptr)}, CenterReconciliation{unknown, "unknown"}},
      {{item("other@x.test", kDeliveryId, "sent")}, std::nullopt},
      {{item("box@x.test", "other", "sent")}, std::nullopt},
      {{item("other@x.test", kDeliveryId, "sent"), item("box@x.test", kDeliveryId, "failed")},
       CenterReconciliation{failed, "failed"}},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    Value data = {{"items", c.items}};
    auto outcome = read_center_reconciliation(data, account, kDeliveryId);
    if (c.outcome) {
      ASSERT_TRUE(outcome) << data.dump();
      EXPECT_EQ(*outcome, *c.outcome) << data.dump();
    } else {
      ASSERT_FALSE(outcome) << data.dump();
      EXPECT_EQ(outcome.error(), AppError("AI_SEND_PENDING", "原发送结果仍未确认，请勿重发"));
    }
  }
  // The query names the id alone, so items of other mailboxes have to be sorted out when the
  // answer is read.
  auto request = center_reconciliation_request(kDeliveryId);
  EXPECT_EQ(request.method, center::RequestMethod::GET);
  EXPECT_EQ(request.path, "/outbound");
  EXPECT_EQ(request.query, (std::map<std::string, std::string>{{"id", kDeliveryId}}));
  EXPECT_FALSE(request.body);
}

}  // namespace
}  // namespace kiv::app
