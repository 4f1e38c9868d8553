// Reconciliation of unconfirmed managed model requests: the fact looked up,
// refused or bound, the one query to the account fake with its exact URL
// and headers, the answer read strictly, and only `reconciliation` written
// to a real journal file, whatever was booked meanwhile.
#include <gtest/gtest.h>

#include "base/json.h"
#include "mail-ai/send/journal/fact_record.h"
#include "mail-ai/send/reconciliation/reconcile.h"
#include "mail-ai/settings/execution_registry.h"
#include "mail-ai/tests/account/account_harness.h"
#include "mail-ai/tests/chat/drafts/draft_support.h"
#include "mail-ai/tests/run_task.h"
#include "tests/support/eventually.h"

namespace kiv::ai {
namespace {

using json::Value;
using kiv::testing::AccountFakeAnswer;
using kiv::testing::AccountServiceFake;
using testing::JournalFile;
using testing::kLocalPrincipal;
using testing::MailboxList;

// Checks how a stored model request whose outcome is unknown gets reconciled, from pure helpers up
// to whole runs through the hooks. The first tests feed the lookup, mailbox binding, URL and
// answer reader with tables of inputs. The fixture then books facts in a real journal file,
// scripts the account fake, runs reconcile and compares both the error text and the stored record.
// Tests that change something in mid-query hold the fake's answer, wait until the query has been
// recorded, make the change and then release it; that order puts the change between lookup and
// save.
constexpr std::string_view kAnn = "ann@example.test";
constexpr std::string_view kUuid = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
// The path without its query string, as the fake's hold, release and fail calls take it; the
// recorded target also carries "?product_key=mail".
const std::string kQueryPath = std::string(kManagedRequestsPath) + std::string(kUuid);

// A fact that can be reconciled as it stands: model, managed, with an idempotency UUID and an
// unknown outcome. Tests spoil one field at a time, so a refusal can be traced to that field. The
// default mailbox is one of those the fixture lists.
FactRecord managed_fact(std::string ref, std::string principal = std::string(kAnn),
                        std::string resource = "mailbox:acc-1") {
  FactRecord f;
  f.request_ref = std::move(ref);
  f.kind = "model";
  f.authorization = "managed";
  f.principal = std::move(principal);
  f.environment = "production";
  f.resource = std::move(resource);
  f.epoch = 1;
  f.operation = "chat";
  f.session_id = "s-1";
  f.request_hash = "h-1";
  f.idempotency_uuid = std::string(kUuid);
  f.http_status = 502;
  f.prompt_tokens = 12;
  f.audit = Value{{"egress", 3}};
  f.state = FactState::pending_unknown;
  return f;
}

// Success gets a prefix so that it cannot equal an expected "CODE message" string, and a failing
// comparison shows the value that came back.
std::string error_of(const std::expected<Value, AiError>& out) {
  return out ? "(success) " + json::write_ordered(*out)
             : out.error().code + " " + out.error().message;
}

// Finding the reference and being allowed to reconcile it are separate steps: a known reference
// with the wrong kind, authorization or an empty UUID gets INVALID_ARGUMENT, an unknown one
// AI_SCOPE_DENIED. References match whole and by case, so "R-TWICE" and "r-twic" do not find
// "r-twice".
TEST(ReconcileLookup, TheFirstManagedModelFactOfTheReferenceOrItsRefusal) {
  FactRecord byok = managed_fact("r-byok");
  byok.authorization = "byok";
  FactRecord smtp = managed_fact("smtp-d1");
  smtp.kind = "smtp";
  smtp.authorization = "";
  FactRecord no_uuid = managed_fact("r-empty");
  no_uuid.idempotency_uuid.clear();
  FactRecord first = managed_fact("r-twice", std::string(kAnn), "mailbox:acc-1");
  // Same reference under another resource and with another UUID, so that picking the wrong one of
  // the two shows in the comparison of whole records below.
  FactRecord second = managed_fact("r-twice", std::string(kAnn), "operation:chat");
  second.idempotency_uuid = "00000000-0000-4000-8000-000000000000";
  Value listing = Value::array();
  // The order matters: "first" has to precede "second" for the lookup of "r-twice" to return it.
  for (const auto& f : {byok, smtp, no_uuid, first, second}) {
    listing.push_back(execution_fact_json(f));
  }
  const std::string refused = "INVALID_ARGUMENT 请核对本地副作用回执或邮箱，勿重发";
  const struct {
    std::string reference;
    std::string error;  // empty: found
  } cases[] = {
      {"r-byok", refused},
      {"smtp-d1", refused},
      {"r-empty", refused},
      {"r-nothing", "AI_SCOPE_DENIED Unknown owned request"},
      {"R-TWICE", "AI_SCOPE_DENIED Unknown owned request"},
      {"r-twic", "AI_SCOPE_DENIED Unknown owned request"},
      {"r-twice", ""},
  };
  for (const auto& c : cases) {
    auto found = find_owned_request(listing, c.reference);
    if (c.error.empty()) {
      ASSERT_TRUE(found) << c.reference;
      EXPECT_EQ(write_fact_record(*found), write_fact_record(first));
    } else {
      ASSERT_FALSE(found) << c.reference;
      EXPECT_EQ(found.error().code + " " + found.error().message, c.error) << c.reference;
    }
  }
  // The last listing holds a valid match followed by a row with an unknown state. It is still
  // refused, so one unreadable row spoils the whole listing even when the wanted fact comes before
  // it.
  for (const Value& odd : {Value(), Value::object(), Value{1, 2},
                           Value::array({execution_fact_json(first), Value{{"state", "lost"}}})}) {
    auto found = find_owned_request(odd, "r-twice");
    ASSERT_FALSE(found) << odd.dump();
    EXPECT_EQ(found.error(), ai_error_new("INTERNAL", "Invalid local journal")) << odd.dump();
  }
}

// The prefix "mailbox:" is matched by case and everything after it is the id, further colons
// included: "mailbox:center:box" gives "center:box". "mailbox:" gives a list with one empty id,
// which is not the same as the empty list returned for a resource that is no mailbox.
TEST(ReconcileLookup, OnlyAMailboxResourceBindsTheExecution) {
  const struct {
    std::string resource;
    std::vector<std::string> binding;
  } cases[] = {
      {"mailbox:acc-1", {"acc-1"}},
      {"mailbox:center:box", {"center:box"}},
      {"mailbox:", {""}},
      {"Mailbox:acc-1", {}},
      {"mailbox", {}},
      {"mailbox-acc-1", {}},
      {"operation:chat", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reconcile_mailbox_binding(c.resource), c.binding) << c.resource;
  }
}

TEST(ReconcileAnswer, UrlAndAnswerForms) {
  // Trailing slashes of the origin are dropped, however many there are, so the path never starts
  // with a double slash.
  for (std::string_view origin : {"https://acct.example.test", "https://acct.example.test/",
                                  "https://acct.example.test///"}) {
    EXPECT_EQ(managed_request_url(origin, kUuid),
              "https://acct.example.test/api/v1/products/managed/requests/" + std::string(kUuid) +
                  "?product_key=mail")
        << origin;
  }
  const std::string id = std::string(kUuid);
  // The same UUID in upper case. The reader compares the answer's id by exact text, so this counts
  // as another request.
  const std::string upper = "6BA7B810-9DAD-41D1-80B4-00C04FD430C8";
  // For a body with a "data" member, even null or a string, whose id and product_key are not both
  // exactly the expected strings.
  const std::string scope = "AI_SCOPE_DENIED Server result scope mismatch";
  // For valid JSON without a "data" member at the top: null, an array, an empty object or an error
  // object.
  const std::string missing = "INTERNAL Missing reconciliation result";
  // For a body that strict parsing rejects: empty, not JSON, text after the value, or a key given
  // twice, even with equal values.
  const std::string invalid = "INTERNAL Invalid reconciliation response";
  // Accepted answers are cut down to five keys: "extra" and "other" disappear, and an absent
  // state, usage or actual_micro becomes null. Those three are passed on without a type check, as
  // the state [1,"x"] shows.
  const struct {
    std::string body;
    std::string out;  // the object, or the refusal
  } cases[] = {
      {R"({"data":{"id":")" + id + R"(","product_key":"mail"}})",
       R"({"actual_micro":null,"id":")" + id +
           R"(","product_key":"mail","state":null,"usage":null})"},
      {R"({"other":1,"data":{"usage":{"in":3},"extra":true,"state":"completed","actual_micro":1500,)"
       R"("product_key":"mail","id":")" +
           id + R"("}})",
       R"({"actual_micro":1500,"id":")" + id +
           R"(","product_key":"mail","state":"completed","usage":{"in":3}})"},
      {R"({"data":{"id":")" + id + R"(","product_key":"mail","state":[1,"x"],"usage":null}})",
       R"({"actual_micro":null,"id":")" + id +
           R"(","product_key":"mail","state":[1,"x"],"usage":null})"},
      {R"({"data":{"id":")" + upper + R"(","product_key":"mail"}})", scope},
      {R"({"data":{"id":")" + id + R"(","product_key":"mail "}})", scope},
      {R"({"data":{"id":")" + id + R"(","product_key":"Mail"}})", scope},
      {R"({"data":{"id":")" + id + R"("}})", scope},
      {R"({"data":{"product_key":"mail"}})", scope},
      {R"({"data":{"id":1,"product_key":"mail"}})", scope},
      {R"({"data":{"id":")" + id + R"(","product_key":null}})", scope},
      {R"({"data":"x"})", scope},
      {R"({"data":null})", scope},
      {R"({"data":[]})", scope},
      {"null", missing},
      {"[]", missing},
      {R"([{"data":{}}])", missing},
      {"{}", missing},
      {R"({"error":{"code":"X"}})", missing},
      {"", invalid},
      {"not json", invalid},
      {R"({"data":{}} x)", invalid},
      {R"({"data":{"id":")" + id + R"(","id":")" + id + R"(","product_key":"mail"}})", invalid},
  };
  for (const auto& c : cases) {
    auto read = read_reconciliation_answer(c.body, id);
    const std::string got =
        read ? json::write_ordered(*read) : read.error().code + " " + read.error().message;
    EXPECT_EQ(got, c.out) << c.body;
  }
}

// The hooks object over the account fake with a journal on a real file
// installed as the private store opens it (without the core probe).
class ReconcileTest : public testing::AccountFixture {
 protected:
  // The base fixture has to run first because it provides hooks_. The environment matches the one
  // in managed_fact, and the journal is the same object the tests book into and read from.
  void SetUp() override {
    AccountFixture::SetUp();
    mailboxes_->set({"acc-1", "center:box"});
    ASSERT_TRUE(hooks_->execution()->store->installation.set(
        {"production", std::string(testing::kTestInstallationId), file_.journal, mailboxes_}));
  }

  // Books the way a real request does, first as dispatched and then with its outcome; a fact that
  // is still dispatched stops after the first step. A failed ASSERT here leaves just this helper,
  // and the calling test goes on.
  void book(const FactRecord& fact) {
    FactRecord dispatched = fact;
    dispatched.state = FactState::dispatched;
    ASSERT_TRUE(file_.journal->begin_dispatch(dispatched)) << fact.request_ref;
    if (fact.state != FactState::dispatched) {
      ASSERT_TRUE(file_.journal->record_outcome(fact)) << fact.request_ref;
    }
  }
  // Reads by the full key of principal, resource and reference. "(none)" cannot equal a written
  // record, so a fact that has vanished fails the comparison.
  std::string stored(const FactRecord& fact) {
    auto found = file_.journal->read_fact(fact.principal, fact.resource, fact.request_ref);
    return found ? write_fact_record(*found) : "(none)";
  }
  std::expected<Value, AiError> reconcile(std::string reference) {
    return testing::run_task(runtime_, hooks_->reconcile_ai_execution(std::move(reference)));
  }
  // Keeps just the requests under the managed path, so other traffic to the fake does not disturb
  // the counts. They add up over the whole test, which is why loops compare against an earlier
  // count.
  std::vector<kiv::testing::CenterRecordedRequest> queries() const {
    std::vector<kiv::testing::CenterRecordedRequest> out;
    for (auto& r : fake_->requests()) {
      if (r.path.starts_with(kManagedRequestsPath)) out.push_back(std::move(r));
    }
    return out;
  }
  // A scripted answer stays in force until it is replaced, so loops can script once and query
  // several times.
  void answer(AccountFakeAnswer a) {
    fake_->account().script_managed_request(std::string(kUuid), a);
  }
  static AccountFakeAnswer record(Value data) {
    return AccountServiceFake::managed_request_record(std::move(data));
  }
  // The registry holds weak pointers, and an entry may outlast its execution, so expired ones are
  // left out. The lock is needed because operations on the runtime use the same map.
  std::size_t live_executions() {
    auto& registry = hooks_->execution()->registry;
    std::lock_guard lock(registry.calls_mutex);
    std::size_t n = 0;
    for (const auto& [_, weak] : registry.calls) n += !weak.expired();
    return n;
  }

  JournalFile file_ = JournalFile::create();
  // Shared with the installation, so a later set() changes what a reconcile already under way
  // sees.
  std::shared_ptr<MailboxList> mailboxes_ = std::make_shared<MailboxList>();
};

TEST_F(ReconcileTest, OneQueryWithTheSessionTokenStoresOnlyTheAnswer) {
  const StoredSession session = sign_in_directly();
  FactRecord fact = managed_fact("r-1");
  // Stored in upper case without hyphens: asked and compared in the
  // lower-case hyphenated form.
  fact.idempotency_uuid = "6BA7B8109DAD41D180B400C04FD430C8";
  book(fact);
  answer(record(Value{{"id", kUuid},
                      {"product_key", "mail"},
                      {"state", "completed"},
                      {"usage", {{"input_tokens", 10}}},
                      {"actual_micro", 2500}}));
  // Capturing starts before the run so that the log can be searched for the session's tokens at
  // the end.
  testing::CapturedStderr err;
  auto out = reconcile("r-1");
  const std::string log = err.text();
  ASSERT_TRUE(out) << error_of(out);
  const std::string object = R"({"actual_micro":2500,"id":")" + std::string(kUuid) +
                             R"(","product_key":"mail","state":"completed",)"
                             R"("usage":{"input_tokens":10}})";
  EXPECT_EQ(json::write_ordered(*out), object);

  auto asked = queries();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "GET");
  EXPECT_EQ(asked[0].target, kQueryPath + "?product_key=mail");
  EXPECT_EQ(asked[0].header_values("Authorization"),
            std::vector<std::string>{"Bearer " + session.access_token});
  EXPECT_EQ(asked[0].header_values("X-KIV-Product"), std::vector<std::string>{"mail"});
  EXPECT_TRUE(asked[0].body.empty());

  // Comparing the whole record shows that nothing but reconciliation changed: the state stays
  // pending_unknown although the server said "completed".
  FactRecord expected = fact;
  expected.reconciliation = json::parse_strict(object).value();
  EXPECT_EQ(stored(fact), write_fact_record(expected));  // state and the rest as they were

  // A second run stores the newer answer; the state stays.
  answer(record(Value{{"id", kUuid}, {"product_key", "mail"}, {"state", "failed"}}));
  ASSERT_TRUE(reconcile("r-1"));
  // The new answer replaces the old one and is not merged with it: the 2500 and the usage of the
  // first run are gone, and null stands in their place.
  expected.reconciliation = Value{{"actual_micro", nullptr},
                                  {"id", kUuid},
                                  {"product_key", "mail"},
                                  {"state", "failed"},
                                  {"usage", nullptr}};
  EXPECT_EQ(stored(fact), write_fact_record(expected));
  EXPECT_EQ(queries().size(), 2u);
  EXPECT_EQ(live_executions(), 0u);  // the operation's context ended with it

  for (const auto& text : {session.access_token, session.refresh_token}) {
    EXPECT_EQ(file_.dump().find(text), std::string::npos);
    EXPECT_EQ(log.find(text), std::string::npos);
  }
}

// Each fact fails at a different point before the network. The dump of the whole file is taken
// after booking and compared once at the end, so a write by any of the cases would show.
TEST_F(ReconcileTest, RefusalsBeforeTheQueryAskNothingAndWriteNothing) {
  sign_in_directly();
  FactRecord byok = managed_fact("r-byok");
  byok.authorization = "byok";
  FactRecord background = managed_fact("classify-1");
  background.kind = "background";
  FactRecord blank = managed_fact("r-blank");
  blank.idempotency_uuid.clear();
  FactRecord odd_uuid = managed_fact("r-odd");
  // Not empty, so it passes the lookup and fails later, when the stored id is brought into UUID
  // form; hence INTERNAL rather than the usual refusal.
  odd_uuid.idempotency_uuid = "not-a-uuid";
  FactRecord elsewhere = managed_fact("r-bob", "bob@example.test");
  // The fixture lists "acc-1" and "center:box", so a fact of "acc-9" stays out of the listing
  // although its principal is the one signed in.
  FactRecord gone_mailbox = managed_fact("r-gone", std::string(kAnn), "mailbox:acc-9");
  for (const auto& f : {byok, background, blank, odd_uuid, elsewhere, gone_mailbox}) book(f);
  const std::string before = file_.dump();
  const std::string refused = "INVALID_ARGUMENT 请核对本地副作用回执或邮箱，勿重发";
  const struct {
    std::string reference;
    std::string error;
  } cases[] = {
      {"r-byok", refused},
      {"classify-1", refused},
      {"r-blank", refused},
      {"r-odd", "INTERNAL invalid stored request ID"},
      {"r-none", "AI_SCOPE_DENIED Unknown owned request"},
      // Another principal's fact, and one of a mailbox the listing leaves out.
      {"r-bob", "AI_SCOPE_DENIED Unknown owned request"},
      {"r-gone", "AI_SCOPE_DENIED Unknown owned request"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(reconcile(c.reference)), c.error) << c.reference;
  EXPECT_TRUE(queries().empty());
  EXPECT_EQ(file_.dump(), before);
  EXPECT_EQ(live_executions(), 0u);
}

TEST_F(ReconcileTest, SignedOutAsksNothing) {
  // The local principal's own fact: found, then no session to ask with.
  FactRecord fact = managed_fact("r-local", std::string(kLocalPrincipal));
  book(fact);
  const std::string before = stored(fact);
  // An unknown reference would have given AI_SCOPE_DENIED, so this error also proves that the fact
  // was found under the local principal.
  EXPECT_EQ(error_of(reconcile("r-local")), "NEEDS_REAUTH 请登录原账号查询");
  EXPECT_TRUE(queries().empty());
  EXPECT_EQ(stored(fact), before);
}

// Whatever goes wrong with the query, the caller gets one fixed message that tells the user to ask
// again later and not to resend; the server's own status and text do not come through.
TEST_F(ReconcileTest, AnyFailedQueryIsStillPendingAndLeavesTheFact) {
  sign_in_directly();
  FactRecord fact = managed_fact("r-1");
  book(fact);
  const std::string before = stored(fact);
  const std::string pending = "AI_RECONCILE_PENDING 服务端结果仍未确认；请稍后查询，勿重发";
  const std::string path = kQueryPath;
  // The unscripted case has to come first, because an answer scripted by a later case would remain
  // in force.
  const struct {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"not scripted: 404", [] {}},
      {"500",
       [&] {
         answer({500, R"({"error":{"code":"X","message":"down"}})"});
       }},
      {"401, not refreshed",
       [&] {
         answer({401, R"({"error":{"code":"AUTH_INVALID_TOKEN"}})"});
       }},
      {"dropped",
       [&] {
         // A good answer is scripted along with the fault, so the dropped connection alone can
         // cause the failure.
         answer(record(Value{{"id", kUuid}, {"product_key", "mail"}}));
         fake_->fail("GET", path, kiv::testing::CenterFault::dropped());
       }},
      {"cut", [&] { fake_->fail("GET", path, kiv::testing::CenterFault::cut()); }},
  };
  std::size_t asked = 0;
  for (const auto& c : cases) {
    c.arrange();
    EXPECT_EQ(error_of(reconcile("r-1")), pending) << c.name;
    EXPECT_EQ(queries().size(), ++asked) << c.name;  // one attempt each, no retry
    EXPECT_EQ(stored(fact), before) << c.name;
  }
  // Refused: nothing listens.
  fake_->stop();
  // The stopped fake cannot record a request, so here just the message and the stored fact are
  // checked.
  EXPECT_EQ(error_of(reconcile("r-1")), pending);
  EXPECT_EQ(stored(fact), before);
}

TEST_F(ReconcileTest, AnAnswerOutsideTheRequestOrAfterTheScopeWentIsDropped) {
  sign_in_directly();
  FactRecord fact = managed_fact("r-1");
  book(fact);
  const std::string before = file_.dump();
  const std::string upper = "6BA7B810-9DAD-41D1-80B4-00C04FD430C8";
  answer(record(Value{{"id", upper}, {"product_key", "mail"}}));
  EXPECT_EQ(error_of(reconcile("r-1")), "AI_SCOPE_DENIED Server result scope mismatch");
  answer({200, "null"});
  EXPECT_EQ(error_of(reconcile("r-1")), "INTERNAL Missing reconciliation result");
  answer({200, ""});
  EXPECT_EQ(error_of(reconcile("r-1")), "INTERNAL Invalid reconciliation response");
  EXPECT_EQ(file_.dump(), before);

  // The scope gone while the query is out: the answer is not kept.
  answer(record(Value{{"id", kUuid}, {"product_key", "mail"}}));
  // Each case takes away one thing the running query depends on: its mailbox, its operation or its
  // session. All three end in the same cancellation, although the answer that arrives is valid.
  const struct {
    const char* name;
    std::function<void()> meanwhile;
  } cases[] = {
      {"mailbox withdrawn", [&] { mailboxes_->set({"center:box"}); }},
      {"every operation cancelled", [&] { hooks_->cancel_all_ai_operations(); }},
      {"signed out", [&] { hooks_->state()->set_session(std::nullopt); }},
  };
  for (const auto& c : cases) {
    // Session and mailboxes are restored each time because the case before may have removed them.
    sign_in_directly();
    mailboxes_->set({"acc-1", "center:box"});
    fake_->account().hold("GET", kQueryPath, 2, std::chrono::seconds(60));
    const std::size_t asked = queries().size();
    testing::RunningTask<std::expected<Value, AiError>> running(
        runtime_, hooks_->reconcile_ai_execution("r-1"));
    // Without this wait the change could come before the query is sent, and the refusal would then
    // come from the lookup instead of the check after the answer.
    ASSERT_TRUE(kiv::testing::eventually([&] { return queries().size() == asked + 1; })) << c.name;
    c.meanwhile();
    fake_->account().release("GET", kQueryPath);
    EXPECT_EQ(error_of(running.get()), "AI_CANCELLED Query scope revoked") << c.name;
    EXPECT_EQ(file_.dump(), before) << c.name;
  }
}

// The answer has to be added to the record as it stands at save time. Writing back the copy read
// before the query would undo the booking: the state would return to pending_unknown, the status
// from 200 to 502, and the 40 completion tokens would be lost.
TEST_F(ReconcileTest, AnOutcomeBookedWhileTheQueryIsOutKeepsItsState) {
  sign_in_directly();
  FactRecord fact = managed_fact("r-1");
  book(fact);
  answer(record(Value{{"id", kUuid}, {"product_key", "mail"}, {"state", "completed"}}));
  fake_->account().hold("GET", kQueryPath, 2, std::chrono::seconds(60));
  testing::RunningTask<std::expected<Value, AiError>> running(
      runtime_, hooks_->reconcile_ai_execution("r-1"));
  ASSERT_TRUE(kiv::testing::eventually([&] { return queries().size() == 1; }));
  FactRecord booked = fact;
  booked.state = FactState::completed;
  booked.http_status = 200;
  booked.completion_tokens = 40;
  ASSERT_TRUE(file_.journal->record_outcome(booked));
  fake_->account().release("GET", kQueryPath);
  auto out = running.get();
  ASSERT_TRUE(out) << error_of(out);
  FactRecord expected = booked;
  expected.reconciliation = *out;
  EXPECT_EQ(stored(fact), write_fact_record(expected));
}

// Saving must find the same request it asked about. A removed row is not inserted again, and a row
// whose UUID has changed under the same key is left alone, even though the server's answer was
// good.
TEST_F(ReconcileTest, AFactGoneOrChangedMeanwhileIsNotWritten) {
  sign_in_directly();
  FactRecord fact = managed_fact("r-1");
  answer(record(Value{{"id", kUuid}, {"product_key", "mail"}}));
  const struct {
    const char* name;
    std::string sql;  // run while the query is out
    std::string after;
  } cases[] = {
      {"row removed", "DELETE FROM ai_execution_facts", "0\n"},
      {"another request under the key",
       "UPDATE ai_execution_facts SET record=replace(record,'6ba7b810','00000000')", "1\n"},
  };
  for (const auto& c : cases) {
    // Clears the row left by the previous case so that the fact can be booked afresh.
    file_.exec("DELETE FROM ai_execution_facts");
    book(fact);
    fake_->account().hold("GET", kQueryPath, 2, std::chrono::seconds(60));
    const std::size_t asked = queries().size();
    testing::RunningTask<std::expected<Value, AiError>> running(
        runtime_, hooks_->reconcile_ai_execution("r-1"));
    ASSERT_TRUE(kiv::testing::eventually([&] { return queries().size() == asked + 1; }));
    file_.exec(c.sql);
    // Taken after the change made in mid-query, so the later comparison covers just what reconcile
    // itself might write.
    const std::string before = file_.dump();
    fake_->account().release("GET", kQueryPath);
    EXPECT_EQ(error_of(running.get()), "AI_FACTS Cannot save reconciliation result") << c.name;
    EXPECT_EQ(file_.dump(), before) << c.name;
    EXPECT_EQ(testing::sqlite_cli(file_.file, "SELECT count(*) FROM ai_execution_facts"), c.after)
        << c.name;
  }
}

// Without an installation there is no journal to look in, so the call is refused before any lookup
// or query. A plain AiHooks object gives the same answer as hooks that were made but never had an
// installation set.
TEST_F(ReconcileTest, WithoutTheInstallationNothingIsAsked) {
  auto bare = make_hooks();
  sign_in_directly();
  EXPECT_EQ(error_of(testing::run_task(runtime_, bare->reconcile_ai_execution("r-1"))),
            "AI_HOST AI host installation is not configured");
  AiHooks base;
  EXPECT_EQ(error_of(testing::run_task(runtime_, base.reconcile_ai_execution("r-1"))),
            "AI_HOST AI host installation is not configured");
  EXPECT_TRUE(queries().empty());
}

}  // namespace
}  // namespace kiv::ai
