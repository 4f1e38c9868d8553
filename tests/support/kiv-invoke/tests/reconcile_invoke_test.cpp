// ai_execution_reconcile through kiv-invoke: a managed model request that a
// chat turn left pending_unknown when the service cut its answer, asked
// once of the account fake with the signed-in session's token by the key
// the request carried, every failure answered as still pending with the
// fact untouched, the answer kept in the fact without touching its state
// (also when an outcome is booked while the query is out), no query at all
// when signed out, and the token in no answer, log line or journal byte. A
// mail-center delivery is asked of the mail-center fake: queued until the
// fake reports it sent, then succeeded with its draft gone; a cached answer
// records nothing; another vendor identity or none books nothing.
#include <gtest/gtest.h>
#include <httplib.h>

#include <sstream>

#include "base/json.h"
#include "mail-ai/chat/drafts/pending_store.h"
#include "mail-ai/send/journal/fact_record.h"
#include "mail-ai/send/journal/private_db.h"
#include "mail-ai/send/journal/private_store.h"
#include "mail-core/store/accounts.h"
#include "mail-core/store/schema.h"
#include "tests/support/eventually.h"
#include "tests/support/kiv-invoke/tests/center_invoke_fixture.h"
#include "tests/support/kiv-invoke/tests/chat_turns.h"
#include "tests/support/kiv-invoke/tests/model_invoke_fixture.h"
#include "tests/support/kiv-invoke/tests/send_request.h"
#include "tests/support/servers/child_process.h"

namespace kiv::testing {
namespace {

using json::Value;
using namespace std::chrono_literals;

constexpr std::string_view kUuid = "0d9e6b1a-5c3f-4e2a-9b7d-8c6f5e4d3a21";
constexpr std::string_view kCompletions = "/api/v1/products/managed/v1/chat/completions";

std::string query_path(std::string_view uuid) {
  return "/api/v1/products/managed/requests/" + std::string(uuid);
}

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

class ReconcileInvoke : public CenterInvokeFixture {
 protected:
  void SetUp() override {
    CenterInvokeFixture::SetUp();
    add_vendor_user();
  }

  Value reconcile(InvokeSession& s, std::string_view reference) {
    return resolve(s, "ai_execution_reconcile", Value{{"reference", reference}});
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
  std::size_t queries(std::string_view uuid = kUuid) const {
    return fake_->requests("GET", query_path(uuid)).size();
  }
  void answer(kiv::testing::AccountFakeAnswer a, std::string_view uuid = kUuid) {
    fake_->account().script_managed_request(std::string(uuid), std::move(a));
  }

  // A chat turn of the mailbox "a" on the managed assistant whose answer
  // the service cuts half way; the fact of its one model request as the
  // turn left it.
  ai::FactRecord cut_managed_turn(InvokeSession& s) {
    auto store = store::open_and_migrate_store(db().parent_path().string());
    EXPECT_TRUE(store &&
                store::store_upsert_account(*store, model_account("a", "ann@example.test", false)));
    const Value none{{"providerId", ""}, {"modelId", ""}, {"baseUrl", ""}, {"format", ""}};
    const Value cfg{{"assistant", Value{{"providerId", "kiv-managed"},
                                        {"modelId", "kiv-default"},
                                        {"baseUrl", "kiv-managed"},
                                        {"format", "kiv_managed"}}},
                    {"summarizer", none},
                    {"embedding", none},
                    {"cloudDataReviews", Value::array({"r1"})}};
    EXPECT_EQ(resolve(s, "ai_config_set", Value{{"cfg", cfg}})["ok"], true);
    fake_->fail("POST", std::string(kCompletions), CenterFault::cut());
    const Value turn = resolve(s, "ai_chat", chat_request("op-cut", "cut", "Any news?", "a"));
    EXPECT_EQ(turn["ok"], false) << turn.dump();
    EXPECT_EQ(fake_->requests("POST", std::string(kCompletions)).size(), 1u);
    auto keys =
        run_checked({"/usr/bin/sqlite3", "-readonly", "-separator", "\n", private_db().string(),
                     "SELECT principal, resource, reference FROM ai_execution_facts WHERE "
                     "json_extract(record,'$.kind')='model'"},
                    {"PATH=/usr/bin:/bin"});
    EXPECT_TRUE(keys) << keys.error();
    const std::string listed = keys ? *keys : "";
    std::vector<std::string> key;
    std::istringstream lines(listed);
    for (std::string line; std::getline(lines, line);) key.push_back(line);
    EXPECT_EQ(key.size(), 3u) << listed << "one model fact";
    if (key.size() != 3) return {};
    auto fact = journal()->read_fact(key[0], key[1], key[2]);
    EXPECT_TRUE(fact);
    return fact ? *fact : ai::FactRecord{};
  }
};

class CenterReconcileInvoke : public ReconcileInvoke {
 protected:
  void SetUp() override {
    ReconcileInvoke::SetUp();
    // The same e-mail address under another vendor user: the same principal,
    // another identity.
    add_vendor_user("u-2");
    fake_->set_send_delay(std::chrono::hours(1));
  }

  // The mail-center mailbox "a@center.test" added; its account id.
  std::string add_center_mailbox(InvokeSession& s) {
    Value started = resolve(s, "center_auth_start", Value{{"origin", fake_->origin()}});
    EXPECT_TRUE(fake_->confirm(started["data"]["flow"], "sub-1"));
    Value done = resolve(s, "center_auth_poll", Value{{"flow", started["data"]["flow"]}});
    EXPECT_EQ(done["data"]["status"], "authorized") << done.dump();
    connection_ = done["data"]["connection"]["id"];
    Value added = resolve(
        s, "center_accounts_add",
        Value{{"connectionId", connection_}, {"addresses", Value::array({"a@center.test"})}});
    EXPECT_EQ(added["ok"], true) << added.dump();
    return added["data"][0]["id"];
  }
  // A draft the assistant saved for the principal, in the program's file.
  ai::DraftView save_draft(const std::string& principal, const std::string& account) {
    if (!storage_) {
      storage_ = std::make_shared<ai::DraftStorage>();
      auto connection = ai::open_private_database(private_db());
      EXPECT_TRUE(connection) << connection.error();
      if (connection) {
        EXPECT_TRUE(storage_->install(std::move(*connection)));
      }
      drafts_.emplace(storage_);
    }
    auto saved = drafts_->save_owned_draft(principal, {.inReplyTo = "",
                                                       .to = "zoe@example.test",
                                                       .subject = "Report",
                                                       .body = "Text",
                                                       .quoted = "",
                                                       .accountId = "center:" + account,
                                                       .createdAt = 1767225600,
                                                       .locked_to = "zoe@example.test"});
    EXPECT_TRUE(saved);
    return saved ? *saved : ai::DraftView{};
  }
  // The delivery the mail center took for the draft, as the center route
  // posts it; "pending" until the test says otherwise.
  void post_outbound(const std::string& draft_id) {
    auto token = secret("mail-center:" + fake_->origin() + ":" + connection_);
    ASSERT_TRUE(token);
    httplib::Client client("127.0.0.1", fake_->port());
    Value body = {{"id", draft_id},
                  {"request_id", draft_id},
                  {"revision", "new"},
                  {"mailbox", "a@center.test"},
                  {"to", Value::array({"zoe@example.test"})},
                  {"subject", "Report"},
                  {"text", "Text"},
                  {"send", true}};
    auto posted =
        client.Post("/api/v1/mail/desktop/outbound?mailbox=a%40center.test",
                    {{"Authorization", "Bearer " + *token}}, body.dump(), "application/json");
    ASSERT_TRUE(posted);
    ASSERT_EQ(posted->status, 200) << posted->body;
  }
  static ai::FactRecord center_fact(const ai::DraftView& draft, std::string principal,
                                    const std::string& account) {
    ai::FactRecord f;
    f.request_ref = "center-" + draft.id;
    f.kind = "center";
    f.principal = std::move(principal);
    f.environment = "production";
    f.resource = "mailbox:center:" + account;
    f.epoch = 1;
    f.operation = "send_draft";
    f.session_id = "u-1";
    f.request_hash = "h-" + draft.id;
    f.idempotency_uuid = draft.id;
    f.effect_id = "<center-" + draft.id + "@kiv.local>";
    f.state = ai::FactState::queued;
    return f;
  }
  std::string state_of(const ai::FactRecord& fact) {
    auto found = journal()->read_fact(fact.principal, fact.resource, fact.request_ref);
    return found ? std::string(ai::fact_state_name(found->state)) : "(none)";
  }
  // Whether the draft's row is still in the private store (the listing
  // hides a draft whose delivery is journalled).
  std::string draft_rows(const std::string& id) const {
    auto out = run_checked({"/usr/bin/sqlite3", private_db().string(),
                            "SELECT count(*) FROM ai_pending_drafts WHERE id='" + id + "'"},
                           {"PATH=/usr/bin:/bin"});
    return out ? *out : "sqlite3 failed: " + out.error();
  }
  std::size_t outbound_queries() const {
    return fake_->requests("GET", "/api/v1/mail/desktop/outbound").size();
  }

  std::string connection_;
  std::shared_ptr<ai::DraftStorage> storage_;
  std::optional<ai::PendingDraftStore> drafts_;
};

TEST_F(ReconcileInvoke, AManagedRequestIsAskedOnceAndOnlyItsAnswerIsKept) {
  auto s = start();
  ASSERT_TRUE(sign_in(*s));
  const ai::FactRecord fact = cut_managed_turn(*s);
  ASSERT_EQ(fact.kind, "model");
  EXPECT_EQ(fact.authorization, "managed");
  EXPECT_EQ(fact.principal, "ann@example.test");
  EXPECT_EQ(fact.state, ai::FactState::pending_unknown);
  // The query asks by the key the cut request carried.
  const std::string uuid = fact.idempotency_uuid;
  const auto posted = fake_->requests("POST", std::string(kCompletions));
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].header_values("Idempotency-Key"), std::vector<std::string>{uuid});
  const std::string ref = fact.request_ref;
  const std::string before = stored(fact);
  const Value pending = refusal("AI_RECONCILE_PENDING", "服务端结果仍未确认；请稍后查询，勿重发");

  // Not known yet (404), failing (500), nothing listening: still pending,
  // one query each, the fact as it was.
  EXPECT_EQ(reconcile(*s, ref), pending);
  EXPECT_EQ(queries(uuid), 1u);
  answer({500, R"({"error":{"code":"INTERNAL","message":"down"}})"}, uuid);
  EXPECT_EQ(reconcile(*s, ref), pending);
  EXPECT_EQ(queries(uuid), 2u);
  EXPECT_EQ(stored(fact), before);
  fake_->stop();
  EXPECT_EQ(reconcile(*s, ref), pending);
  ASSERT_TRUE(fake_->restart());
  EXPECT_EQ(stored(fact), before);

  answer(kiv::testing::AccountServiceFake::managed_request_record(
             Value{{"id", uuid},
                   {"product_key", "mail"},
                   {"state", "succeeded"},
                   {"usage", {{"output_tokens", 7}}},
                   {"actual_micro", 1200},
                   {"note", "dropped"}}),
         uuid);
  const Value object = Value{{"actual_micro", 1200},
                             {"id", uuid},
                             {"product_key", "mail"},
                             {"state", "succeeded"},
                             {"usage", {{"output_tokens", 7}}}};
  Value done = reconcile(*s, ref);
  EXPECT_EQ(json::write_ordered(done), json::write_ordered(Value{{"ok", true}, {"data", object}}));
  auto asked = fake_->requests("GET", query_path(uuid));
  ASSERT_EQ(asked.size(), 3u);  // the stopped server never saw the third
  const auto token = fake_->account().live_access_token("u-1");
  ASSERT_TRUE(token);
  EXPECT_EQ(asked.back().target, query_path(uuid) + "?product_key=mail");
  EXPECT_EQ(asked.back().header_values("Authorization"),
            std::vector<std::string>{"Bearer " + *token});
  EXPECT_EQ(asked.back().header_values("X-KIV-Product"), std::vector<std::string>{"mail"});
  ai::FactRecord expected = fact;
  expected.reconciliation = object;
  EXPECT_EQ(stored(fact), ai::write_fact_record(expected));  // pending_unknown still

  // The listing shows the answer beside the unchanged state.
  Value listed = resolve(*s, "ai_execution_facts");
  std::size_t shown = 0;
  for (const Value& f : listed["data"]) {
    if (f["request_ref"] != ref) continue;
    ++shown;
    EXPECT_EQ(f["state"], "pending_unknown");
    EXPECT_EQ(f["reconciliation"], object);
  }
  EXPECT_EQ(shown, 1u) << listed.dump();

  // A side effect's reference is sent to its receipt instead.
  ai::FactRecord smtp = managed_fact("smtp-d1", "ann@example.test");
  smtp.kind = "smtp";
  smtp.authorization = "";
  book(smtp);
  EXPECT_EQ(reconcile(*s, "smtp-d1"),
            refusal("INVALID_ARGUMENT", "请核对本地副作用回执或邮箱，勿重发"));
  EXPECT_EQ(reconcile(*s, "nothing"), refusal("AI_SCOPE_DENIED", "Unknown owned request"));
  EXPECT_EQ(queries(uuid), 3u);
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
  ASSERT_TRUE(sign_in(*s));
  const ai::FactRecord fact = managed_fact("m-2", "ann@example.test");
  book(fact);
  answer(kiv::testing::AccountServiceFake::managed_request_record(
      Value{{"id", kUuid}, {"product_key", "mail"}, {"state", "succeeded"}}));
  fake_->account().hold("GET", query_path(kUuid), 2, 120s);
  const int id = s->send("ai_execution_reconcile", Value{{"reference", "m-2"}});
  ASSERT_GT(id, 0);
  ASSERT_TRUE(eventually([&] { return queries() == 1u; }));
  ai::FactRecord booked = fact;
  booked.state = ai::FactState::completed;
  booked.http_status = 200;
  ASSERT_TRUE(journal()->record_outcome(booked));
  fake_->account().release("GET", query_path(kUuid));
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
  ASSERT_TRUE(sign_in(*s));
  const ai::FactRecord anns = managed_fact("m-ann", "ann@example.test");
  book(anns);
  EXPECT_EQ(resolve(*s, "ai_logout"), (Value{{"ok", true}, {"data", true}}));
  EXPECT_EQ(reconcile(*s, "m-ann"), refusal("AI_SCOPE_DENIED", "Unknown owned request"));
  EXPECT_EQ(reconcile(*s, "m-local"), refusal("NEEDS_REAUTH", "请登录原账号查询"));
  EXPECT_EQ(queries(), 0u);
  EXPECT_EQ(stored(mine).find("\"reconciliation\":null") != std::string::npos, true);
}

TEST_F(CenterReconcileInvoke, QueuedUntilTheMailCenterSentItThenSucceededWithoutItsDraft) {
  auto s = start();
  ASSERT_TRUE(sign_in(*s));
  ASSERT_EQ(resolve(*s, "ai_account_me")["ok"], true);  // the session learns its user id
  const std::string account = add_center_mailbox(*s);
  const ai::DraftView draft = save_draft("ann@example.test", account);
  const ai::FactRecord fact = center_fact(draft, "ann@example.test", account);
  book(fact);
  post_outbound(draft.id);
  const std::string reference = fact.request_ref;
  ASSERT_EQ(draft_rows(draft.id), "1\n");

  EXPECT_EQ(reconcile(*s, reference),
            (Value{{"ok", true}, {"data", {{"reference", reference}, {"state", "pending"}}}}));
  EXPECT_EQ(state_of(fact), "queued");
  const auto asked = fake_->requests("GET", "/api/v1/mail/desktop/outbound");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].query_value("id"), draft.id);
  EXPECT_EQ(asked[0].query_value("mailbox"), "a@center.test");

  // The mail center down: its cached page, which even says "sent" now, is
  // no confirmation; nothing is recorded.
  ASSERT_TRUE(fake_->set_outbound_status(draft.id, "sent"));
  fake_->stop();
  EXPECT_EQ(reconcile(*s, reference),
            refusal("MAIL_NETWORK", "无法连接邮件中心；已保存的内容仍可离线查看。"));
  EXPECT_EQ(state_of(fact), "queued");
  ASSERT_TRUE(fake_->restart());

  EXPECT_EQ(reconcile(*s, reference),
            (Value{{"ok", true}, {"data", {{"reference", reference}, {"state", "sent"}}}}));
  EXPECT_EQ(state_of(fact), "succeeded");
  EXPECT_EQ(draft_rows(draft.id), "0\n");
  // Asked again, it stays succeeded; nothing was ever posted twice.
  EXPECT_EQ(reconcile(*s, reference)["data"]["state"], "sent");
  EXPECT_EQ(state_of(fact), "succeeded");
  EXPECT_EQ(fake_->requests("POST", "/api/v1/mail/desktop/outbound").size(), 1u);

  // References without a delivery of their own.
  EXPECT_EQ(reconcile(*s, "center-"), refusal("AI_SCOPE_DENIED", "Unknown owned delivery"));
  EXPECT_EQ(reconcile(*s, "center-" + draft.id + "x"),
            refusal("AI_SCOPE_DENIED", "Unknown owned delivery"));
}

TEST_F(CenterReconcileInvoke, AnotherIdentityOrNoneBooksNothing) {
  auto s = start();
  Value opened = s->probe("open");
  ASSERT_TRUE(opened.contains("principal")) << opened.dump();
  const std::string local = opened["principal"];
  ASSERT_TRUE(sign_in(*s));
  ASSERT_EQ(resolve(*s, "ai_account_me")["ok"], true);
  const std::string account = add_center_mailbox(*s);
  const ai::DraftView anns = save_draft("ann@example.test", account);
  const ai::DraftView locals = save_draft(local, account);
  const ai::FactRecord ann_fact = center_fact(anns, "ann@example.test", account);
  const ai::FactRecord local_fact = center_fact(locals, local, account);
  book(ann_fact);
  book(local_fact);
  post_outbound(anns.id);
  post_outbound(locals.id);
  ASSERT_TRUE(fake_->set_outbound_status(anns.id, "sent"));
  ASSERT_TRUE(fake_->set_outbound_status(locals.id, "sent"));
  const Value scope = refusal("AI_SEND_SCOPE", "发送账号、草稿或批准版本已失效");

  // Signed in again as another vendor user with the same address.
  ASSERT_EQ(resolve(*s, "ai_logout")["ok"], true);
  ASSERT_TRUE(sign_in(*s, "u-2"));
  ASSERT_EQ(resolve(*s, "ai_account_me")["ok"], true);
  EXPECT_EQ(reconcile(*s, ann_fact.request_ref), scope);
  EXPECT_EQ(state_of(ann_fact), "queued");

  // Signed out: the installation's own principal, and no identity at all.
  ASSERT_EQ(resolve(*s, "ai_logout")["ok"], true);
  const std::size_t asked = outbound_queries();
  EXPECT_EQ(reconcile(*s, local_fact.request_ref), scope);
  EXPECT_EQ(outbound_queries(), asked + 1);  // asked, then refused
  EXPECT_EQ(state_of(local_fact), "queued");
  EXPECT_EQ(reconcile(*s, ann_fact.request_ref),
            refusal("AI_SCOPE_DENIED", "Unknown owned delivery"));
  EXPECT_EQ(state_of(ann_fact), "queued");
  EXPECT_EQ(draft_rows(anns.id), "1\n");  // both drafts stay
  EXPECT_EQ(draft_rows(locals.id), "1\n");
}

}  // namespace
}  // namespace kiv::testing
