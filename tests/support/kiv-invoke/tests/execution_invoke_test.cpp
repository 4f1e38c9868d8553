// The execution registry and the journal listing through kiv-invoke: the
// principal before and after a sign-in on the vendor-account fake, the
// epoch that a sign-in start and a sign-out each raise once, cancelling
// the executions registered then, and the two commands' answers.
#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "mail-ai/journal/private_store.h"
#include "mail-core/account_config.h"
#include "mail-core/store/accounts.h"
#include "mail-core/store/schema.h"
#include "tests/support/kiv-invoke/tests/center_invoke_fixture.h"

namespace kiv::testing {
namespace {

using json::Value;
using namespace std::chrono_literals;

class ExecutionInvoke : public CenterInvokeFixture {
 protected:
  void SetUp() override {
    CenterInvokeFixture::SetUp();
    fake_->account().add_user({"u-1", "ann@example.test", Value{{"email", "ann@example.test"}}});
  }

  static bool signed_in(InvokeSession& s) {
    for (int i = 0; i < 400; ++i) {
      Value status = s.resolve("ai_login_status", Value::object());
      if (status["data"].is_object() && status["data"].contains("loggedIn")) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

TEST_F(ExecutionInvoke, SignInStartAndSignOutEachRaiseTheEpochOnceAndCancelWhatRuns) {
  auto s = start();
  Value local = s->probe("open");
  ASSERT_TRUE(local.contains("principal")) << local.dump();
  const std::string principal = local["principal"];
  ASSERT_TRUE(principal.starts_with("local:")) << principal;
  const std::uint64_t epoch = local["epoch"];
  EXPECT_EQ(s->probe("look"), (Value{{"epoch", epoch}, {"cancelled", {false}}}));

  ASSERT_TRUE(s->resolve("ai_login_start", Value::object())["ok"].get<bool>());
  EXPECT_EQ(s->probe("look"), (Value{{"epoch", epoch + 1}, {"cancelled", {true}}}));
  ASSERT_TRUE(fake_->account().complete_latest("u-1"));
  ASSERT_TRUE(signed_in(*s));
  Value ann = s->probe("open");
  EXPECT_EQ(ann["principal"], "ann@example.test");
  EXPECT_EQ(ann["epoch"], epoch + 1);
  EXPECT_EQ(s->probe("look"), (Value{{"epoch", epoch + 1}, {"cancelled", {true, false}}}));

  EXPECT_EQ(s->resolve("ai_logout", Value::object()).dump(), R"({"ok":true,"data":true})");
  EXPECT_EQ(s->probe("look"), (Value{{"epoch", epoch + 2}, {"cancelled", {true, true}}}));
  Value again = s->probe("open");
  EXPECT_EQ(again["principal"], principal);  // the same installation id after the sign-out
  EXPECT_EQ(again["epoch"], epoch + 2);
  s->finish();

  // The installation id lasts across restarts.
  auto restarted = start();
  EXPECT_EQ(restarted->probe("open")["principal"], principal);
}

TEST_F(ExecutionInvoke, CancelAndFactsAnswers) {
  auto s = start();
  struct Case {
    std::size_t bytes;
    const char* answer;
  } cancels[] = {
      {256, R"({"ok":true,"data":true})"},
      {1, R"({"ok":true,"data":true})"},
      {257, R"({"ok":false,"error":{"code":"INVALID_ARGUMENT","message":"invalid operation ID"}})"},
      {0, R"({"ok":false,"error":{"code":"INVALID_ARGUMENT","message":"invalid operation ID"}})"},
  };
  for (const auto& c : cancels) {
    EXPECT_EQ(
        s->resolve("ai_execution_cancel", Value{{"operationId", std::string(c.bytes, 'o')}}).dump(),
        c.answer)
        << c.bytes;
  }
  // A running operation of that id is stopped.
  Value open = s->probe("open");
  ASSERT_TRUE(open.contains("operationId")) << open.dump();
  EXPECT_EQ(s->resolve("ai_execution_cancel", Value{{"operationId", open["operationId"]}}).dump(),
            R"({"ok":true,"data":true})");
  EXPECT_EQ(s->probe("look")["cancelled"], Value({true}));
  EXPECT_EQ(s->probe("look")["epoch"], open["epoch"]);

  // The shell refuses a missing id before the body runs.
  EXPECT_TRUE(s->call("ai_execution_cancel", Value::object()).contains("reject"));
  EXPECT_EQ(s->resolve("ai_execution_facts", Value::object()).dump(), R"({"ok":true,"data":[]})");
  EXPECT_EQ(s->resolve("ai_execution_facts", Value{{"accountId", nullptr}}).dump(),
            R"({"ok":true,"data":[]})");
  EXPECT_EQ(
      s->resolve("ai_execution_facts", Value{{"accountId", "no-such-account"}}).dump(),
      R"({"ok":false,"error":{"code":"AI_SCOPE_DENIED","message":"Mailbox not authorized"}})");
}

ai::FactRecord fact(std::string ref, std::string principal, std::string resource) {
  ai::FactRecord f;
  f.request_ref = std::move(ref);
  f.kind = "model";
  f.authorization = "byok";
  f.principal = std::move(principal);
  f.environment = "production";
  f.resource = std::move(resource);
  f.epoch = 1;
  f.operation = "rewrite";
  f.session_id = "s-1";
  f.request_hash = "h-1";
  f.idempotency_uuid = "7c1f3c2e-0d5b-4a8e-9f1e-2b3c4d5e6f70";
  return f;
}

mail::AccountConfig local_account(std::string id, bool disabled) {
  mail::AccountConfig a;
  a.id = std::move(id);
  a.displayName = "Local";
  a.email = a.id + "@example.test";
  a.imapHost = "imap.example.test";
  a.imapPort = 993;
  a.smtpHost = "smtp.example.test";
  a.smtpPort = 465;
  a.disabled = disabled;
  return a;
}

TEST_F(ExecutionInvoke, FactsOfThePrincipalAndItsAiMailboxes) {
  auto first = start();
  const Value opened = first->probe("open");
  ASSERT_TRUE(opened.contains("principal")) << opened.dump();
  const std::string me = opened["principal"];
  ASSERT_EQ(first->finish(), 0);

  {
    auto store = store::open_and_migrate_store(db().parent_path().string());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store::store_upsert_account(*store, local_account("acc-1", false)));
    ASSERT_TRUE(store::store_upsert_account(*store, local_account("acc-2", true)));
    auto journal =
        ai::open_journal_database(db().parent_path() / "ai-execution" / "production.sqlite");
    ASSERT_TRUE(journal) << journal.error();
    for (const auto& f :
         {fact("r-1", me, "mailbox:acc-1"), fact("r-2", me, "mailbox:acc-2"),
          fact("r-3", me, "operation:rewrite"), fact("r-4", "bob@example.test", "mailbox:acc-1")}) {
      ASSERT_TRUE((*journal)->begin_dispatch(f)) << f.request_ref;
    }
  }

  auto s = start();
  Value all = s->resolve("ai_execution_facts", Value::object());
  ASSERT_TRUE(all["ok"].get<bool>()) << all.dump();
  ASSERT_EQ(all["data"].size(), 2u) << all.dump();  // acc-2 is disabled; bob's are not mine
  EXPECT_EQ(json::write_ordered(all["data"][0]),
            R"({"attempt":0,"audit":null,"authorization":"byok","completion_tokens":null,)"
            R"("effect_id":null,"environment":"production","epoch":1,"http_status":null,)"
            R"("idempotency_uuid":"7c1f3c2e-0d5b-4a8e-9f1e-2b3c4d5e6f70","kind":"model",)"
            R"("operation":"rewrite","principal":")" +
                me +
                R"(","prompt_tokens":null,"reconciliation":null,"request_hash":"h-1",)"
                R"("request_ref":"r-1","resource":"mailbox:acc-1","server_request_id":null,)"
                R"("session_id":"s-1","state":"dispatched"})");
  EXPECT_EQ(all["data"][1]["request_ref"], "r-3");

  Value one = s->resolve("ai_execution_facts", Value{{"accountId", "acc-1"}});
  ASSERT_EQ(one["data"].size(), 1u) << one.dump();
  EXPECT_EQ(one["data"][0]["request_ref"], "r-1");
  EXPECT_EQ(
      s->resolve("ai_execution_facts", Value{{"accountId", "acc-2"}}).dump(),
      R"({"ok":false,"error":{"code":"AI_SCOPE_DENIED","message":"Mailbox not authorized"}})");
}

}  // namespace
}  // namespace kiv::testing
