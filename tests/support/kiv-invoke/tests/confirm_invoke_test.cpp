// The confirmation of AI drafts through kiv-invoke, over drafts the
// pending-draft store wrote into the private AI store's file and accounts
// in the real mail store: each refusal in its words, the token's form, and
// the send decision in the same process, which lets a confirmed request go
// only while neither it nor the stored draft has changed.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <regex>

#include "base/json.h"
#include "mail-ai/chat/drafts/pending_store.h"
#include "mail-ai/send/journal/private_db.h"
#include "mail-ai/send/journal/private_store.h"
#include "mail-core/account_config.h"
#include "mail-core/store/accounts.h"
#include "tests/support/kiv-invoke/tests/invoke_fixture.h"
#include "tests/support/kiv-invoke/tests/send_request.h"
#include "tests/support/servers/child_process.h"

namespace kiv::testing {
namespace {

using json::Value;

// Tests seed two SQLite files first, accounts in the mail store and drafts or journal facts in the
// private AI file, then start one session and compare its JSON answers with whole expected values.
// A confirmation has to join both files, because the request names a draft in one and a mailbox in
// the other. confirm() issues the command and decide() puts a probe to the same session, so a
// token handed out by the first can be judged by the second. Journal facts are booked and the
// journal closed before start().
Value scope_refusal() { return refusal("AI_SEND_SCOPE", "发送账号、草稿或批准版本已失效"); }

class ConfirmInvoke : public InvokeFixture {
 protected:
  // The base SetUp comes first because store() and private_db() build on the files it prepares.
  // principal_ has to be filled before any save(), since the drafts are stored under that owner. A
  // fatal failure here makes gtest skip the test body.
  void SetUp() override {
    InvokeFixture::SetUp();
    principal_ = home_principal();
    ASSERT_FALSE(principal_.empty());
    auto mail = store();
    ASSERT_TRUE(store::store_upsert_account(mail, kiv::testing::offline_account("acc-1", false)));
    // The flag is what sets acc-off apart from acc-1. The refusal test counts on it being a
    // mailbox AI may not use.
    ASSERT_TRUE(store::store_upsert_account(mail, kiv::testing::offline_account("acc-off", true)));
    // The drafts as the chat's store saves them, on the file itself.
    auto connection = ai::open_private_database(private_db());
    ASSERT_TRUE(connection) << connection.error();
    // storage_ takes over the connection here. drafts_ was built on the same storage_ object, so
    // save() works from this point on and not before.
    ASSERT_TRUE(storage_->install(std::move(*connection)));
  }

  std::filesystem::path private_db() const {
    return db().parent_path() / "ai-execution" / "production.sqlite";
  }
  // Saves a draft owned by principal_ and locked to its one recipient. A function that returns a
  // value cannot use ASSERT, so a failed save is reported by EXPECT and an empty view goes back to
  // the test.
  ai::DraftView save(std::string account, std::string to = "ann@example.test") {
    auto saved = drafts_.save_owned_draft(principal_, {.inReplyTo = "acc-1:INBOX:1",
                                                       .to = to,
                                                       .subject = "Re: 预算",
                                                       .body = "Yes, Friday.\n\n> Numbers?",
                                                       .quoted = "> Numbers?",
                                                       .accountId = std::move(account),
                                                       .createdAt = 1767225600,
                                                       .locked_to = to});
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().message);
    return saved ? *saved : ai::DraftView{};
  }
  static Value confirm(InvokeSession& s, const Value& req) {
    return s.resolve("ai_confirm_draft", Value{{"req", req}});
  }
  static Value decide(InvokeSession& s, const Value& req) {
    return s.probe("decide " + req.dump());
  }

  std::string principal_;
  // Must stay declared above drafts_: members are initialised in declaration order, and drafts_ is
  // constructed from this pointer.
  std::shared_ptr<ai::DraftStorage> storage_ = std::make_shared<ai::DraftStorage>();
  ai::PendingDraftStore drafts_{storage_};
};

TEST_F(ConfirmInvoke, AConfirmationAnswersAFreshTokenThatApprovesOnlyWhatWasConfirmed) {
  const ai::DraftView view = save("acc-1");
  auto s = start();
  // Version 4 form: the third group opens with 4 and the fourth with 8, 9, a or b, as in
  // 9d7a2f4e-1b3c-4d5e-8f60-718293a4b5c6.
  const std::regex uuid4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::vector<std::string> tokens;
  // The caller's approval flag, token and level change nothing confirmed.
  for (Value req : {send_request(view), send_request(view), send_request(view)}) {
    // tokens grows by one each round, so its size doubles as the round number: round 0 sends the
    // plain request, round 1 clears the approval flag, round 2 carries an old token and no
    // clientClaim.
    if (tokens.size() == 1) req["humanApproved"] = false;
    if (tokens.size() == 2) {
      req["confirmationToken"] = "stale";
      req.erase("clientClaim");
    }
    const Value answer = confirm(*s, req);
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    const std::string token = answer["data"].get<std::string>();
    EXPECT_TRUE(std::regex_match(token, uuid4)) << token;
    for (const std::string& earlier : tokens) EXPECT_NE(token, earlier);
    tokens.push_back(token);
  }

  Value send = send_request(view);
  // The first of three tokens, used after two later confirmations of the same draft: a newer token
  // does not cancel an older one.
  send["confirmationToken"] = tokens[0];
  EXPECT_EQ(decide(*s, send), (Value{{"approved", "human"}}));
  EXPECT_EQ(decide(*s, send), (Value{{"approved", "human"}}));  // not consumed
  Value unknown = send_request(view);
  unknown["confirmationToken"] = "stale";
  EXPECT_EQ(
      decide(*s, unknown),
      (Value{{"error",
              {{"code", "AI_CONFIRMATION_REQUIRED"}, {"message", "请重新确认当前草稿内容"}}}}));

  // An edit of the request after confirming: the decision refuses it.
  const Value scope{{"error", scope_refusal()["error"]}};
  for (const char* field : {"to", "subject", "body"}) {
    // A fresh copy each time, so exactly one field differs from the confirmed request and the
    // refusal can be put down to that field.
    Value edited = send;
    edited[field] = edited[field].get<std::string>() + "!";
    EXPECT_EQ(decide(*s, edited), scope) << field;
  }
  // An edit of the stored draft after confirming: no longer the version
  // approved, for every token.
  const std::string edit =
      "UPDATE ai_pending_drafts SET record=replace(record,'Yes, Friday.','Yes, Monday.') "
      "WHERE id='" +
      view.id + "'";
  // Written over the test's own connection while the session runs, so the decision has to look at
  // the stored record again. Both texts have the same length, so comparing sizes would not reveal
  // the edit. SQLite also reports success when replace() finds nothing, so the searched text must
  // stay in step with the body in save().
  ASSERT_TRUE(storage_->with_connection([&](sqlite3* db) {
    return sqlite3_exec(db, edit.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }));
  for (const std::string& token : tokens) {
    // Rebuilt from the view taken before the edit, so the request still reads as confirmed and the
    // stored draft is what differs.
    Value again = send_request(view);
    again["confirmationToken"] = token;
    EXPECT_EQ(decide(*s, again), scope);
  }
  EXPECT_EQ(s->finish(), 0) << s->err();
}

TEST_F(ConfirmInvoke, RefusalsInTheirWords) {
  const ai::DraftView view = save("acc-1");
  const ai::DraftView off = save("acc-off");
  const ai::DraftView sent = save("acc-1");
  {
    // A send of this draft that the journal holds, whatever became of it.
    ai::FactRecord fact;
    // The fact is tied to the draft by its id, here and in idempotency_uuid. The failed state is
    // deliberate: a send that did not succeed still blocks another confirmation.
    fact.request_ref = "smtp-" + sent.id;
    fact.kind = "smtp";
    fact.principal = principal_;
    fact.environment = "production";
    fact.resource = "mailbox:acc-1";
    fact.epoch = 1;
    fact.operation = "send_draft";
    fact.session_id = "u-1";
    fact.request_hash = "h";
    fact.idempotency_uuid = sent.id;
    fact.state = ai::FactState::failed;
    // An ASSERT inside book() only leaves book(). This wrapper turns it into the end of the test,
    // so the session never starts on a half-prepared journal.
    ASSERT_NO_FATAL_FAILURE(book(fact));
    close_journal();
  }
  auto s = start();
  const Value header = refusal("INVALID_ARGUMENT", "发送头字段不能含换行");
  const struct {
    const char* name;
    Value req;
    Value answer;
  } cases[] = {
      {"line feed in to",
       [&] {
         Value r = send_request(view);
         // As a header this value would break into two lines, the second adding a Bcc recipient.
         r["to"] = "ann@example.test\nBcc: eve@example.test";
         return r;
       }(),
       header},
      {"CR in subject",
       [&] {
         Value r = send_request(view);
         r["subject"] = "Re: x\r";
         return r;
       }(),
       header},
      {"no such draft",
       [&] {
         Value r = send_request(view);
         // A well-formed id that no save() returned, so the answer is about a missing draft and
         // not about a malformed argument.
         r["draftId"] = "9d7a2f4e-1b3c-4d5e-8f60-718293a4b5c6";
         return r;
       }(),
       refusal("AI_DRAFT_MISSING", "草稿不存在、已丢弃或不属于当前账号")},
      {"another mailbox's draft",
       [&] {
         Value r = send_request(view);
         r["accountId"] = "acc-off";
         return r;
       }(),
       scope_refusal()},
      {"a mailbox AI may not use", send_request(off), scope_refusal()},
      {"a journalled send", send_request(sent),
       refusal("AI_SEND_ALREADY_DISPATCHED", "发送已派发，请核对回执与发件箱，勿重发")},
      {"blank recipients",
       [&] {
         Value r = send_request(view);
         // U+3000 is the ideographic space. Trimming ASCII blanks alone would leave one character
         // and let the field pass as filled.
         r["to"] = " \u3000 ";
         return r;
       }(),
       refusal("INVALID_ARGUMENT", "收件人不能为空")},
  };
  // EXPECT keeps the loop going after a mismatch, and the case name tells which row failed. The
  // cases share one session, so a refusal must not disturb the next request.
  for (const auto& c : cases) EXPECT_EQ(confirm(*s, c.req), c.answer) << c.name;

  // A request that does not decode never reaches the back end.
  for (const Value& args : {Value::object(), Value{{"req", Value{{"draftId", view.id}}}},
                            Value{{"req", [&] {
                                     Value r = send_request(view);
                                     r["extra"] = 1;
                                     return r;
                                   }()}}}) {
    // call() returns the whole envelope, in which "reject" marks arguments that failed to decode,
    // while the refusals above arrive as resolved answers. The three shapes are no req at all, a
    // req with nothing but a draftId, and a complete req with one unknown key.
    const Value answer = s->call("ai_confirm_draft", args);
    ASSERT_TRUE(answer.contains("reject")) << answer.dump();
    EXPECT_TRUE(answer["reject"].get<std::string>().starts_with(
        "invalid args `req` for command `ai_confirm_draft`: "))
        << answer.dump();
  }
  EXPECT_EQ(s->finish(), 0) << s->err();
}

// A run killed mid-send leaves its delivery facts "dispatched"; the next
// start-up books every principal's as of unknown result before the first
// command, and sends nothing.
TEST_F(ConfirmInvoke, StartUpBooksAnEarlierRunsDispatchedSendsAsUnknown) {
  const auto delivery = [&](std::string ref, std::string kind, std::string principal) {
    ai::FactRecord f;
    f.request_ref = std::move(ref);
    f.kind = std::move(kind);
    f.principal = std::move(principal);
    f.environment = "production";
    f.resource = "mailbox:acc-1";
    f.epoch = 1;
    f.operation = "send_draft";
    f.session_id = "u-1";
    f.request_hash = "h";
    f.idempotency_uuid = "d";
    f.effect_id = "<" + f.request_ref + "@example.test>";
    return f;
  };
  {
    // The second fact belongs to another principal, to show that recovery is not limited to the
    // signed-in one. The third is of kind "model", which is not a delivery and has to stay
    // dispatched.
    for (const auto& f : {delivery("smtp-1", "smtp", principal_),
                          delivery("center-2", "center", "ann@example.test"),
                          delivery("m-3", "model", principal_)}) {
      ASSERT_NO_FATAL_FAILURE(dispatch(f));
    }
    ai::FactRecord done = delivery("smtp-4", "smtp", principal_);
    // Already settled, so start-up must leave it as it is.
    done.state = ai::FactState::succeeded;
    ASSERT_NO_FATAL_FAILURE(book(done));
    close_journal();
  }
  auto s = start();
  // An answer to any request proves that start-up is over, so the file read next already holds the
  // recovered states.
  ASSERT_TRUE(s->probe("journal").contains("synchronous"));
  EXPECT_EQ(fact_lines(private_db()),
            "smtp-1 pending_unknown <smtp-1@example.test>\n"
            "center-2 pending_unknown <center-2@example.test>\n"
            "m-3 dispatched <m-3@example.test>\n"
            "smtp-4 succeeded <smtp-4@example.test>\n");
  EXPECT_EQ(s->finish(), 0) << s->err();
  // Two of the four facts changed state, smtp-1 and center-2, and the logged count has to agree.
  EXPECT_NE(s->err().find("[ai] 2 interrupted send(s) booked as unknown\n"), std::string::npos)
      << s->err();
}

}  // namespace
}  // namespace kiv::testing
