// ai_execution_reconcile through kiv-invoke: a managed model request left
// pending_unknown, asked once of the account fake with the signed-in
// session's token, every failure answered as still pending with the fact
// untouched, the answer kept in the fact without touching its state (also
// when an outcome is booked while the query is out), no query at all when
// signed out, and the token in no answer, log line or journal byte.
#include <gtest/gtest.h>

#include "base/json.h"
#include "mail-ai/journal/fact_record.h"
#include "mail-ai/journal/private_store.h"
#include "tests/support/eventually.h"
#include "tests/support/kiv-invoke/tests/center_invoke_fixture.h"
#include "tests/support/servers/child_process.h"

namespace kiv::testing {
namespace {

using json::Value;
using namespace std::chrono_literals;

constexpr std::string_view kUuid = "0d9e6b1a-5c3f-4e2a-9b7d-8c6f5e4d3a21";
const std::string kQueryPath = "/api/v1/products/managed/requests/" + std::string(kUuid);

ai::FactRecord managed_fact(std::string ref, std::string principal) {
  ai::FactRecord f;
  f.request_ref = std::move(ref);
  f.kind = "model";
  f.authorization = "managed";
  f.principal = std::move(principal);
  f.environment = "production";
  f.resource = "operation:chat";
  f.epoch = 1;
  f.operation = "chat";
  f.session_id = "s-1";
  f.request_hash = "h-1";
  f.idempotency_uuid = std::string(kUuid);
  f.state = ai::FactState::pending_unknown;
  return f;
}

Value refusal(std::string_view code, std::string_view message) {
  return Value{{"ok", false}, {"error", {{"code", code}, {"message", message}}}};
}

class ReconcileInvoke : public CenterInvokeFixture {
 protected:
  void SetUp() override {
    CenterInvokeFixture::SetUp();
    fake_->account().add_user({"u-1", "ann@example.test", Value{{"email", "ann@example.test"}}});
  }

  // Each answer is kept, to be searched for the token at the end.
  Value resolve(InvokeSession& s, std::string_view command, Value args = Value::object()) {
    Value answer = s.resolve(command, std::move(args));
    answers_ += answer.dump() + "\n";
    return answer;
  }
  Value reconcile(InvokeSession& s, std::string_view reference) {
    return resolve(s, "ai_execution_reconcile", Value{{"reference", reference}});
  }

  void sign_in(InvokeSession& s) {
    ASSERT_TRUE(resolve(s, "ai_login_start")["ok"].get<bool>());
    ASSERT_TRUE(fake_->account().complete_latest("u-1"));
    ASSERT_TRUE(eventually(
        [&] {
          Value status = resolve(s, "ai_login_status");
          return status["data"].is_object() && status["data"].contains("loggedIn");
        },
        kLoadedWait, 50ms));
  }

  std::filesystem::path private_db() const {
    return db().parent_path() / "ai-execution" / "production.sqlite";
  }
  // The running program's journal, opened beside it on the same file.
  std::shared_ptr<ai::PrivateJournal> journal() {
    if (!journal_) {
      auto opened = ai::open_journal_database(private_db());
      EXPECT_TRUE(opened) << opened.error();
      if (opened) journal_ = *opened;
    }
    return journal_;
  }
  void book(const ai::FactRecord& fact) {
    ai::FactRecord dispatched = fact;
    dispatched.state = ai::FactState::dispatched;
    ASSERT_TRUE(journal()->begin_dispatch(dispatched));
    ASSERT_TRUE(journal()->record_outcome(fact));
  }
  std::string stored(const ai::FactRecord& fact) {
    auto found = journal()->read_fact(fact.principal, fact.resource, fact.request_ref);
    return found ? ai::write_fact_record(*found) : "(none)";
  }
  std::string private_files() const {
    std::string bytes;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      if (auto text = read_file(private_db().string() + suffix)) bytes += *text;
    }
    return bytes;
  }
  std::size_t queries() const { return fake_->requests("GET", kQueryPath).size(); }
  void answer(kiv::testing::AccountFakeAnswer a) {
    fake_->account().script_managed_request(std::string(kUuid), std::move(a));
  }

  std::string answers_;
  std::shared_ptr<ai::PrivateJournal> journal_;
};

TEST_F(ReconcileInvoke, AManagedRequestIsAskedOnceAndOnlyItsAnswerIsKept) {
  auto s = start();
  sign_in(*s);
  const ai::FactRecord fact = managed_fact("m-1", "ann@example.test");
  book(fact);
  const std::string before = stored(fact);
  const Value pending = refusal("AI_RECONCILE_PENDING", "服务端结果仍未确认；请稍后查询，勿重发");

  // Not known yet (404), failing (500), nothing listening: still pending,
  // one query each, the fact as it was.
  EXPECT_EQ(reconcile(*s, "m-1"), pending);
  EXPECT_EQ(queries(), 1u);
  answer({500, R"({"error":{"code":"INTERNAL","message":"down"}})"});
  EXPECT_EQ(reconcile(*s, "m-1"), pending);
  EXPECT_EQ(queries(), 2u);
  EXPECT_EQ(stored(fact), before);
  fake_->stop();
  EXPECT_EQ(reconcile(*s, "m-1"), pending);
  ASSERT_TRUE(fake_->restart());
  EXPECT_EQ(stored(fact), before);

  answer(kiv::testing::AccountServiceFake::managed_request_record(
      Value{{"id", kUuid},
            {"product_key", "mail"},
            {"state", "succeeded"},
            {"usage", {{"output_tokens", 7}}},
            {"actual_micro", 1200},
            {"note", "dropped"}}));
  const Value object = Value{{"actual_micro", 1200},
                             {"id", kUuid},
                             {"product_key", "mail"},
                             {"state", "succeeded"},
                             {"usage", {{"output_tokens", 7}}}};
  Value done = reconcile(*s, "m-1");
  EXPECT_EQ(json::write_ordered(done), json::write_ordered(Value{{"ok", true}, {"data", object}}));
  auto asked = fake_->requests("GET", kQueryPath);
  ASSERT_EQ(asked.size(), 3u);  // the stopped server never saw the third
  const auto token = fake_->account().live_access_token("u-1");
  ASSERT_TRUE(token);
  EXPECT_EQ(asked.back().target, kQueryPath + "?product_key=mail");
  EXPECT_EQ(asked.back().header_values("Authorization"),
            std::vector<std::string>{"Bearer " + *token});
  EXPECT_EQ(asked.back().header_values("X-KIV-Product"), std::vector<std::string>{"mail"});
  ai::FactRecord expected = fact;
  expected.reconciliation = object;
  EXPECT_EQ(stored(fact), ai::write_fact_record(expected));  // pending_unknown still

  // The listing shows the answer beside the unchanged state.
  Value listed = resolve(*s, "ai_execution_facts");
  ASSERT_EQ(listed["data"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["data"][0]["state"], "pending_unknown");
  EXPECT_EQ(listed["data"][0]["reconciliation"], object);

  // A side effect's reference is sent to its receipt instead.
  ai::FactRecord smtp = managed_fact("smtp-d1", "ann@example.test");
  smtp.kind = "smtp";
  smtp.authorization = "";
  book(smtp);
  EXPECT_EQ(reconcile(*s, "smtp-d1"),
            refusal("INVALID_ARGUMENT", "请核对本地副作用回执或邮箱，勿重发"));
  EXPECT_EQ(reconcile(*s, "nothing"), refusal("AI_SCOPE_DENIED", "Unknown owned request"));
  EXPECT_EQ(queries(), 3u);
  // The shell refuses a missing reference before the body runs.
  EXPECT_TRUE(s->call("ai_execution_reconcile", Value::object()).contains("reject"));

  const std::string err = s->err();
  ASSERT_EQ(s->finish(), 0);
  const std::string files = private_files();
  const auto tokens = fake_->account().all_tokens();
  ASSERT_FALSE(tokens.empty());
  for (const auto& t : tokens) {
    EXPECT_EQ(answers_.find(t), std::string::npos);
    EXPECT_EQ(err.find(t), std::string::npos);
    EXPECT_EQ(files.find(t), std::string::npos);
  }
}

TEST_F(ReconcileInvoke, AnOutcomeBookedWhileTheQueryIsOutKeepsItsState) {
  auto s = start();
  sign_in(*s);
  const ai::FactRecord fact = managed_fact("m-2", "ann@example.test");
  book(fact);
  answer(kiv::testing::AccountServiceFake::managed_request_record(
      Value{{"id", kUuid}, {"product_key", "mail"}, {"state", "succeeded"}}));
  fake_->account().hold("GET", kQueryPath, 2, 120s);
  const int id = s->send("ai_execution_reconcile", Value{{"reference", "m-2"}});
  ASSERT_GT(id, 0);
  ASSERT_TRUE(eventually([&] { return queries() == 1u; }));
  ai::FactRecord booked = fact;
  booked.state = ai::FactState::completed;
  booked.http_status = 200;
  ASSERT_TRUE(journal()->record_outcome(booked));
  fake_->account().release("GET", kQueryPath);
  Value answered = s->answer_of(id, 180s);
  ASSERT_TRUE(answered.contains("resolve")) << answered.dump();
  ASSERT_EQ(answered["resolve"]["ok"], true) << answered.dump();
  ai::FactRecord expected = booked;
  expected.reconciliation = answered["resolve"]["data"];
  EXPECT_EQ(stored(fact), ai::write_fact_record(expected));
}

TEST_F(ReconcileInvoke, SignedOutNothingIsAsked) {
  auto s = start();
  Value opened = s->probe("open");
  ASSERT_TRUE(opened.contains("principal")) << opened.dump();
  const ai::FactRecord mine = managed_fact("m-local", opened["principal"]);
  book(mine);
  answer(kiv::testing::AccountServiceFake::managed_request_record(
      Value{{"id", kUuid}, {"product_key", "mail"}}));
  EXPECT_EQ(reconcile(*s, "m-local"), refusal("NEEDS_REAUTH", "请登录原账号查询"));

  // Signed in, then out again: the signed-in identity's fact is no longer
  // the principal's, and nothing is asked either way.
  sign_in(*s);
  const ai::FactRecord anns = managed_fact("m-ann", "ann@example.test");
  book(anns);
  EXPECT_EQ(resolve(*s, "ai_logout"), (Value{{"ok", true}, {"data", true}}));
  EXPECT_EQ(reconcile(*s, "m-ann"), refusal("AI_SCOPE_DENIED", "Unknown owned request"));
  EXPECT_EQ(reconcile(*s, "m-local"), refusal("NEEDS_REAUTH", "请登录原账号查询"));
  EXPECT_EQ(queries(), 0u);
  EXPECT_EQ(stored(mine).find("\"reconciliation\":null") != std::string::npos, true);
}

}  // namespace
}  // namespace kiv::testing
