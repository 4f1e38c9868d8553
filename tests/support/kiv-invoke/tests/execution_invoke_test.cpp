// The execution registry and the journal listing through kiv-invoke: the
// principal before and after a sign-in on the vendor-account fake, the
// epoch that a sign-in start and a sign-out each raise once, cancelling
// the executions registered then, and the two commands' answers.
#include <gtest/gtest.h>

#include "base/json.h"
#include "mail-ai/send/journal/private_store.h"
#include "mail-core/account_config.h"
#include "mail-core/store/accounts.h"
#include "mail-core/store/schema.h"
#include "tests/support/eventually.h"
#include "tests/support/kiv-invoke/tests/center_invoke_fixture.h"
#include "tests/support/servers/child_process.h"

namespace kiv::testing {
namespace {

using json::Value;
using namespace std::chrono_literals;

// A fixture whose home already has a vendor user to sign in. Probes made through its own helper
// are kept as text, so a test can search them later for leaked tokens; a probe called on the
// session directly is not kept.
class ExecutionInvoke : public CenterInvokeFixture {
 protected:
  void SetUp() override {
    CenterInvokeFixture::SetUp();
    add_vendor_user();
  }

  Value probe(InvokeSession& s, std::string_view what) {
    Value answer = s.probe(what);
    answers_ += answer.dump() + "\n";
    return answer;
  }

  // The three files of the private store as they stand, the log and the
  // shared-memory index included (a running process keeps them).
  std::string private_files() const {
    // SQLite may hold recent commits only in the write-ahead log, so the main file alone could
    // hide a leaked value. Call this while kiv-invoke still runs: a clean close of the last
    // connection normally removes the two side files, and each missing file fails the test.
    std::string bytes;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      auto text = read_file(private_db().string() + suffix);
      EXPECT_TRUE(text) << suffix << ": " << text.error();
      if (text) bytes += *text;
    }
    return bytes;
  }
  std::string installation_id() const {
    auto out = run_checked(
        {"/usr/bin/sqlite3", private_db().string(), "SELECT value FROM ai_execution_meta;"},
        {"PATH=/usr/bin:/bin"});
    EXPECT_TRUE(out) << out.error();
    // No row prints nothing, so the missing newline yields an empty id. Only the last newline is
    // cut, so several rows would stay joined and fail the caller's length check.
    if (!out || !out->ends_with("\n")) return "";
    return out->substr(0, out->size() - 1);
  }
};

// The epoch is compared with its first value E: E+1 after the sign-in start, still E+1 once the
// sign-in completes, E+2 after the sign-out. The cancelled list gains one entry for each open
// probe, in the order they were opened.
TEST_F(ExecutionInvoke, SignInStartAndSignOutEachRaiseTheEpochOnceAndCancelWhatRuns) {
  auto s = start();
  Value local = probe(*s, "open");
  ASSERT_TRUE(local.contains("principal")) << local.dump();
  const std::string principal = local["principal"];
  const std::string id = installation_id();
  // An id that could not be read comes back empty and stops the test here.
  ASSERT_EQ(id.size(), 36u) << id;
  EXPECT_EQ(principal, "local:" + id);  // signed out: the installation's own
  const std::uint64_t epoch = local["epoch"];
  EXPECT_EQ(probe(*s, "look"), (Value{{"epoch", epoch}, {"cancelled", {false}}}));

  ASSERT_TRUE(resolve(*s, "ai_login_start")["ok"].get<bool>());
  // Starting the sign-in is enough to cancel the open execution; nobody has completed it yet.
  EXPECT_EQ(probe(*s, "look"), (Value{{"epoch", epoch + 1}, {"cancelled", {true}}}));
  ASSERT_TRUE(fake_->account().complete_latest("u-1"));
  ASSERT_TRUE(signed_in(*s));
  EXPECT_TRUE(fake_->account().live_access_token("u-1"));
  Value ann = probe(*s, "open");
  EXPECT_EQ(ann["principal"], "ann@example.test");
  EXPECT_EQ(ann["epoch"], epoch + 1);
  // The execution opened after the sign-in start belongs to the new epoch, so it still runs while
  // the first stays cancelled.
  EXPECT_EQ(probe(*s, "look"), (Value{{"epoch", epoch + 1}, {"cancelled", {true, false}}}));

  EXPECT_EQ(resolve(*s, "ai_logout").dump(), R"({"ok":true,"data":true})");
  EXPECT_EQ(probe(*s, "look"), (Value{{"epoch", epoch + 2}, {"cancelled", {true, true}}}));
  Value again = probe(*s, "open");
  EXPECT_EQ(again["principal"], principal);  // the same installation id after the sign-out
  EXPECT_EQ(again["epoch"], epoch + 2);
  // Both the files and the log are taken before the process ends, because finishing it may remove
  // the side files.
  const std::string files = private_files();
  const std::string err = s->err();
  ASSERT_EQ(s->finish(), 0);

  // No token the account service handed out reached an answer, the log or
  // the private store.
  const auto tokens = fake_->account().all_tokens();
  // Without this count an empty token list would let the loop below pass without checking
  // anything.
  ASSERT_EQ(tokens.size(), 2u);  // the sign-in's access and refresh tokens
  for (const auto& token : tokens) {
    EXPECT_EQ(answers_.find(token), std::string::npos) << token;
    EXPECT_EQ(err.find(token), std::string::npos) << token;
    EXPECT_EQ(files.find(token), std::string::npos) << token;
  }

  // The installation id lasts across restarts.
  auto restarted = start();
  // The first process has ended, so the same principal must come from what was stored in the home.
  EXPECT_EQ(restarted->probe("open")["principal"], principal);
}

TEST_F(ExecutionInvoke, CancelAndFactsAnswers) {
  auto s = start();
  // Lengths on both sides of the limits: 1 and 256 bytes are accepted, 0 and 257 refused. The
  // accepted ids name no running operation, and cancelling them still answers true.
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
  // Cancelling by id stops one operation and leaves the epoch alone, unlike a sign-in start or a
  // sign-out.
  EXPECT_EQ(s->probe("look")["epoch"], open["epoch"]);

  // The shell refuses a missing id before the body runs.
  EXPECT_TRUE(s->call("ai_execution_cancel", Value::object()).contains("reject"));
  EXPECT_EQ(s->resolve("ai_execution_facts", Value::object()).dump(), R"({"ok":true,"data":[]})");
  EXPECT_EQ(s->resolve("ai_execution_facts", Value{{"accountId", nullptr}}).dump(),
            R"({"ok":true,"data":[]})");
  // An unknown account is refused rather than answered with an empty list.
  EXPECT_EQ(
      s->resolve("ai_execution_facts", Value{{"accountId", "no-such-account"}}).dump(),
      R"({"ok":false,"error":{"code":"AI_SCOPE_DENIED","message":"Mailbox not authorized"}})");
}

// The facts differ only in reference, principal and resource. The values set here reappear in the
// exact JSON expected by the listing test, so change both together.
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

TEST_F(ExecutionInvoke, FactsOfThePrincipalAndItsAiMailboxes) {
  // This first run also creates the private store that the journal opens below.
  const std::string me = home_principal();
  ASSERT_FALSE(me.empty());

  {
    auto store = this->store();
    ASSERT_TRUE(store::store_upsert_account(store, kiv::testing::offline_account("acc-1", false)));
    ASSERT_TRUE(store::store_upsert_account(store, kiv::testing::offline_account("acc-2", true)));
    for (const auto& f :
         {fact("r-1", me, "mailbox:acc-1"), fact("r-2", me, "mailbox:acc-2"),
          fact("r-3", me, "operation:rewrite"), fact("r-4", "bob@example.test", "mailbox:acc-1")}) {
      // A fatal assertion inside the helper only leaves the helper; this wrapper ends the test as
      // well.
      ASSERT_NO_FATAL_FAILURE(dispatch(f));
    }
    // The store connection closes with this block, but the fixture keeps the journal open until
    // told otherwise.
    close_journal();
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
  // r-3 names an operation and no mailbox, so the disabled account does not hide it.
  EXPECT_EQ(all["data"][1]["request_ref"], "r-3");

  // Naming an account narrows the list to its mailbox, which drops r-3 too.
  Value one = s->resolve("ai_execution_facts", Value{{"accountId", "acc-1"}});
  ASSERT_EQ(one["data"].size(), 1u) << one.dump();
  EXPECT_EQ(one["data"][0]["request_ref"], "r-1");
  // A disabled account gets the same refusal as an unknown one, although r-2 is stored for it.
  EXPECT_EQ(
      s->resolve("ai_execution_facts", Value{{"accountId", "acc-2"}}).dump(),
      R"({"ok":false,"error":{"code":"AI_SCOPE_DENIED","message":"Mailbox not authorized"}})");
}

}  // namespace
}  // namespace kiv::testing
