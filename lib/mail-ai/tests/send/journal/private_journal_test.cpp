// The journal's write rules on a real file: every refusal leaves the file
// byte for byte as sqlite3 dumped it before; what is accepted is what the
// next read returns.
#include <gtest/gtest.h>

#include <functional>

#include "mail-ai/send/journal/fact_record.h"
#include "mail-ai/tests/send/journal/journal_support.h"

namespace kiv::ai {
namespace {

using json::Value;
using testing::JournalFile;
using testing::model_fact;

// Checks which dispatches and outcomes the journal accepts, what an accepted one leaves stored,
// and that a refused one leaves no trace. The refusal test is a table: each case prepares a fresh
// journal, tries one write, and compares the error and the dump before and after. The other tests
// follow a few facts through longer sequences and read them back. Whole facts are compared as
// their written record text, so a difference in a single written field shows. Rows the journal
// itself would not write are put in with raw SQL on its connection.
FactRecord answered(FactRecord f, FactState state, std::optional<std::uint16_t> status) {
  f.state = state;
  f.http_status = status;
  return f;
}

std::string text_of(const std::optional<FactRecord>& f) {
  return f ? write_fact_record(*f) : "none";
}

TEST(PrivateJournal, RefusalsLeaveTheFileAsItWas) {
  using Prepare = std::function<void(PrivateJournal&)>;
  using Write = std::function<std::expected<void, std::string>(PrivateJournal&)>;
  // A case with this preparation starts from an empty journal, so its refusal cannot come from a
  // stored fact.
  const Prepare nothing = [](PrivateJournal&) {};
  const Prepare dispatched = [](PrivateJournal& j) { ASSERT_TRUE(j.begin_dispatch(model_fact())); };
  // Brings the journal to hold the given fact by the only accepted route: an outcome needs an
  // earlier dispatch, so the fact is first booked as dispatched without an HTTP status and then
  // recorded in its real state.
  const auto stored_as = [](FactRecord stored) -> Prepare {
    return [stored](PrivateJournal& j) {
      FactRecord first = stored;
      first.state = FactState::dispatched;
      first.http_status.reset();
      ASSERT_TRUE(j.begin_dispatch(first));
      ASSERT_TRUE(j.record_outcome(stored));
    };
  };
  // Starts from a fact that would be accepted and changes a field or two, so that the refusal can
  // be traced to that change.
  const auto dispatch = [](std::function<void(FactRecord&)> change) -> Write {
    return [change](PrivateJournal& j) {
      FactRecord f = model_fact();
      change(f);
      return j.begin_dispatch(f);
    };
  };
  const auto outcome = [](std::function<void(FactRecord&)> change) -> Write {
    return [change](PrivateJournal& j) {
      FactRecord f = model_fact();
      // The state is set before the change runs, so a case could still override it.
      f.state = FactState::completed;
      change(f);
      return j.record_outcome(f);
    };
  };
  // These facts surround the one re-dispatch that is allowed: a model fact in state
  // response_received with status 401, tried again at exactly one attempt more. Each case breaks
  // one condition: attempt 0 to 2 skips one, 0 to 0 repeats it, and the others change the status
  // to 500, the state to failed or the kind to tool.
  FactRecord answered_401 = answered(model_fact(), FactState::response_received, 401);
  FactRecord answered_500 = answered(model_fact(), FactState::response_received, 500);
  FactRecord failed_401 = answered(model_fact(), FactState::failed, 401);
  FactRecord tool_401 = answered(model_fact(), FactState::response_received, 401);
  tool_401.kind = "tool";
  // Stored at attempt 1 so that an outcome carrying attempt 0 is older than the fact it would
  // change.
  FactRecord at_attempt_1 = model_fact();
  at_attempt_1.attempt = 1;
  struct Case {
    const char* name;
    Prepare prepare;
    Write write;
    std::string_view error;
  };
  // A second dispatch has two different errors: kAlreadyDispatched when the fact is the same,
  // kDispatchMismatch when its hash, session or environment differs from the stored one. For
  // outcomes the same differences give kOwnershipChanged.
  const Case cases[] = {
      {"empty principal", nothing, dispatch([](FactRecord& f) { f.principal.clear(); }),
       kInvalidDispatchIdentity},
      {"empty resource", nothing, dispatch([](FactRecord& f) { f.resource.clear(); }),
       kInvalidDispatchIdentity},
      {"empty reference", nothing, dispatch([](FactRecord& f) { f.request_ref.clear(); }),
       kInvalidDispatchIdentity},
      {"epoch 0", nothing, dispatch([](FactRecord& f) { f.epoch = 0; }), kInvalidDispatchIdentity},
      {"twice", dispatched, dispatch([](FactRecord&) {}), kAlreadyDispatched},
      {"other hash", dispatched, dispatch([](FactRecord& f) { f.request_hash = "h-2"; }),
       kDispatchMismatch},
      {"other session", dispatched, dispatch([](FactRecord& f) { f.session_id = "s-2"; }),
       kDispatchMismatch},
      {"other environment", dispatched, dispatch([](FactRecord& f) { f.environment = "staging"; }),
       kDispatchMismatch},
      {"401, attempt skipped", stored_as(answered_401),
       dispatch([](FactRecord& f) { f.attempt = 2; }), kAlreadyDispatched},
      {"401, same attempt", stored_as(answered_401), dispatch([](FactRecord&) {}),
       kAlreadyDispatched},
      {"500 answer", stored_as(answered_500), dispatch([](FactRecord& f) { f.attempt = 1; }),
       kAlreadyDispatched},
      {"failed 401", stored_as(failed_401), dispatch([](FactRecord& f) { f.attempt = 1; }),
       kAlreadyDispatched},
      {"tool 401", stored_as(tool_401), dispatch([](FactRecord& f) {
         // The kind must be changed here too, to match the stored tool fact; otherwise two things
         // would differ and the case would not test the rule about 401 answers to tools.
         f.kind = "tool";
         f.attempt = 1;
       }),
       kAlreadyDispatched},
      {"outcome first", nothing, outcome([](FactRecord&) {}), kOutcomeBeforeDispatch},
      {"outcome other operation", dispatched, outcome([](FactRecord& f) { f.operation = "x"; }),
       kOwnershipChanged},
      {"outcome other kind", dispatched, outcome([](FactRecord& f) { f.kind = "tool"; }),
       kOwnershipChanged},
      {"outcome other epoch", dispatched, outcome([](FactRecord& f) { f.epoch = 2; }),
       kOwnershipChanged},
      {"outcome other session", dispatched, outcome([](FactRecord& f) { f.session_id = "s-2"; }),
       kOwnershipChanged},
      {"outcome other hash", dispatched, outcome([](FactRecord& f) { f.request_hash = "x"; }),
       kOwnershipChanged},
      {"outcome other environment", dispatched,
       outcome([](FactRecord& f) { f.environment = "staging"; }), kOwnershipChanged},
      {"stale attempt", stored_as(at_attempt_1), outcome([](FactRecord& f) { f.attempt = 0; }),
       kStaleAttempt},
  };
  for (const auto& c : cases) {
    // Each case gets its own file, so no case sees rows from another.
    JournalFile store = JournalFile::create();
    c.prepare(*store.journal);
    // Dumped after the preparation, so the comparison covers only the refused write.
    const std::string before = store.dump();
    auto done = c.write(*store.journal);
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error(), c.error) << c.name;
    EXPECT_EQ(store.dump(), before) << c.name;
  }
}

TEST(PrivateJournal, TheOneReDispatchAfterA401ReplacesTheFactWhole) {
  JournalFile store = JournalFile::create();
  ASSERT_TRUE(store.journal->begin_dispatch(model_fact()));
  FactRecord answer = answered(model_fact(), FactState::response_received, 401);
  // The server id and the audit are set so that the test can see them vanish: the new attempt must
  // not inherit anything from the answer it replaces.
  answer.server_request_id = "srv-1";
  answer.audit = Value{{"a", 1}};
  ASSERT_TRUE(store.journal->record_outcome(answer));
  FactRecord again = model_fact();
  again.attempt = 1;
  // A new attempt may carry a new idempotency uuid, although the key and the request hash stay the
  // same.
  again.idempotency_uuid = "u-2";
  ASSERT_TRUE(store.journal->begin_dispatch(again));
  EXPECT_EQ(text_of(store.journal->read_fact("alice@example.test", "mailbox:1", "r1")),
            write_fact_record(again));
  // A second 401 for the new attempt allows the next one again, once.
  ASSERT_TRUE(store.journal->record_outcome(answered(again, FactState::response_received, 401)));
  // The stored fact is now at attempt 1 with a 401, so attempt 2 is exactly the next one.
  again.attempt = 2;
  EXPECT_TRUE(store.journal->begin_dispatch(again));
  // The same call fails now because the stored fact is back in state dispatched, with no 401
  // answer to allow another try.
  EXPECT_FALSE(store.journal->begin_dispatch(again));
}

TEST(PrivateJournal, OutcomeRules) {
  JournalFile store = JournalFile::create();
  PrivateJournal& j = *store.journal;
  const auto read = [&](std::string_view ref) {
    return j.read_fact("alice@example.test", "mailbox:1", ref);
  };

  // Progress fields may change; absent measurements keep the stored ones.
  FactRecord first = model_fact("a");
  // A first dispatch need not start at attempt 0; starting at 1 leaves a lower number that would
  // be stale.
  first.attempt = 1;
  ASSERT_TRUE(j.begin_dispatch(first));
  FactRecord progress = first;
  progress.state = FactState::response_received;
  progress.http_status = 200;
  progress.effect_id = "eff-1";
  progress.prompt_tokens = 10;
  progress.audit = Value{{"k", "v"}};
  // Authorization and idempotency uuid are not part of what an outcome must match, so it may
  // change them, unlike the epoch or the session.
  progress.authorization = "managed";
  progress.idempotency_uuid = "u-9";
  ASSERT_TRUE(j.record_outcome(progress));
  EXPECT_EQ(read("a")->authorization, "managed");
  EXPECT_EQ(read("a")->idempotency_uuid, "u-9");
  // Copied from the first fact, not from progress, so it lacks the status, token count, audit and
  // effect id. The first three must survive from the stored fact, while the effect id must be
  // cleared.
  FactRecord unsure = first;  // attempt 1 again: equal passes
  unsure.state = FactState::pending_unknown;
  ASSERT_TRUE(j.record_outcome(unsure));
  auto now = read("a");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->state, FactState::pending_unknown);
  EXPECT_EQ(now->http_status, 200);
  EXPECT_EQ(now->prompt_tokens, 10u);
  EXPECT_EQ(now->audit, (Value{{"k", "v"}}));
  EXPECT_FALSE(now->effect_id);  // taken from the new fact, absent there
  EXPECT_EQ(now->authorization, "byok");
  FactRecord later = unsure;
  // An outcome may also run ahead of the stored attempt: 2 over 1 passes, while the refusal table
  // shows 0 over 1 failing as stale.
  later.attempt = 2;
  EXPECT_TRUE(j.record_outcome(later));

  // A final fact keeps everything but a new reconciliation.
  FactRecord done = model_fact("b");
  ASSERT_TRUE(j.begin_dispatch(done));
  // succeeded counts as final here, so the later failed outcome must not overwrite it.
  done.state = FactState::succeeded;
  done.http_status = 250;
  ASSERT_TRUE(j.record_outcome(done));
  const std::string final_text = text_of(read("b"));
  FactRecord failed = model_fact("b");
  failed.state = FactState::failed;
  // The call reports success although nothing is changed, so a caller cannot tell from the result
  // that its state was ignored.
  ASSERT_TRUE(j.record_outcome(failed));
  EXPECT_EQ(text_of(read("b")), final_text);
  // The same failed fact now carries a reconciliation. That one field is taken over while state
  // and status stay succeeded and 250.
  failed.reconciliation = Value{{"status", "confirmed"}};
  ASSERT_TRUE(j.record_outcome(failed));
  FactRecord expected = done;
  expected.reconciliation = Value{{"status", "confirmed"}};
  EXPECT_EQ(text_of(read("b")), write_fact_record(expected));
}

TEST(PrivateJournal, ListingKeepsFirstWriteOrderAcrossResources) {
  JournalFile store = JournalFile::create();
  PrivateJournal& j = *store.journal;
  const char* refs[] = {"one", "two", "three"};
  // The resources alternate so that an order by resource would differ from the order of first
  // writing.
  const char* resources[] = {"mailbox:1", "mailbox:2", "mailbox:1"};
  for (int i = 0; i < 3; ++i) {
    FactRecord f = model_fact(refs[i]);
    f.resource = resources[i];
    ASSERT_TRUE(j.begin_dispatch(f));
  }
  FactRecord other = model_fact("one");
  // Another principal with a reference that also exists for alice: it must be accepted as a
  // separate row and stay out of her lists.
  other.principal = "bob@example.test";
  ASSERT_TRUE(j.begin_dispatch(other));
  // The same reference under another resource is a row of its own.
  FactRecord twin = model_fact("two");
  ASSERT_TRUE(j.begin_dispatch(twin));
  // Updating the oldest fact last shows that an outcome keeps the row's place; if it were deleted
  // and inserted again, "one" would move to the end.
  FactRecord rewrite = model_fact("one");
  rewrite.state = FactState::completed;
  ASSERT_TRUE(j.record_outcome(rewrite));

  const auto names = [](const std::vector<FactRecord>& facts) {
    std::vector<std::string> out;
    for (const auto& f : facts) out.push_back(f.request_ref + "@" + f.resource);
    return out;
  };
  // An empty resource means all resources of the principal.
  auto all = j.list_facts("alice@example.test", "");
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(names(*all), (std::vector<std::string>{"one@mailbox:1", "two@mailbox:2",
                                                   "three@mailbox:1", "two@mailbox:1"}));
  EXPECT_EQ((*all)[0].state, FactState::completed);
  auto one = j.list_facts("alice@example.test", "mailbox:1");
  ASSERT_TRUE(one);
  EXPECT_EQ(names(*one),
            (std::vector<std::string>{"one@mailbox:1", "three@mailbox:1", "two@mailbox:1"}));
  // A principal without facts gives an empty list, not an error.
  auto none = j.list_facts("carol@example.test", "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(PrivateJournal, AStoredTextThatDoesNotParseFailsListingsAndWritesOfItsKey) {
  JournalFile store = JournalFile::create();
  PrivateJournal& j = *store.journal;
  ASSERT_TRUE(j.begin_dispatch(model_fact("good")));
  // Raw SQL goes around the journal's own checks; the epoch of -1 is what the record parser
  // rejects as not being a u64.
  store.exec(
      "INSERT INTO ai_execution_facts VALUES('alice@example.test','mailbox:1','bad',"
      "'{\"epoch\":-1}')");
  const std::string before = store.dump();
  auto listed = j.list_facts("alice@example.test", "");
  ASSERT_FALSE(listed);
  EXPECT_NE(listed.error().find("expected u64"), std::string::npos) << listed.error();
  // One unreadable row fails the whole listing of its resource instead of being left out silently.
  EXPECT_FALSE(j.list_facts("alice@example.test", "mailbox:1"));
  // Rows of other resources are not read, so this listing still succeeds, with nothing in it.
  EXPECT_TRUE(j.list_facts("alice@example.test", "mailbox:2"));
  // read_fact returns an optional, so an unreadable record looks the same as a missing one.
  // find_fact is the call that tells them apart.
  EXPECT_FALSE(j.read_fact("alice@example.test", "mailbox:1", "bad"));
  EXPECT_TRUE(j.read_fact("alice@example.test", "mailbox:1", "good"));
  // The parse error comes before the identity check.
  FactRecord bad = model_fact("bad");
  // Epoch 0 alone would give the identity error, so getting the parse error shows which check runs
  // first.
  bad.epoch = 0;
  auto dispatch = j.begin_dispatch(bad);
  ASSERT_FALSE(dispatch);
  EXPECT_EQ(dispatch.error(), listed.error());
  auto outcome = j.record_outcome(model_fact("bad"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), listed.error());
  EXPECT_EQ(store.dump(), before);

  // A blob keeps its type even in a TEXT column. It sits under a resource of its own, so the
  // listing below fails because of this row and not the earlier bad one.
  store.exec(
      "INSERT INTO ai_execution_facts VALUES('alice@example.test','mailbox:3','blob',x'7b7d')");
  auto blob = j.list_facts("alice@example.test", "mailbox:3");
  ASSERT_FALSE(blob);
  EXPECT_FALSE(j.read_fact("alice@example.test", "mailbox:3", "blob"));
}

TEST(PrivateJournal, AFailedCommitIsRolledBack) {
  JournalFile store = JournalFile::create();
  // A row that exists before the failure gives the dump something to lose.
  ASSERT_TRUE(store.journal->begin_dispatch(model_fact("kept")));
  const std::string before = store.dump();
  // A trigger makes the upsert itself fail inside the transaction.
  store.exec(
      "CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.ai_execution_facts "
      "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END");
  auto done = store.journal->begin_dispatch(model_fact("new"));
  ASSERT_FALSE(done);
  // The error is the text raised by the trigger, handed up as SQLite reports it.
  EXPECT_EQ(done.error(), "refused by trigger");
  // The trigger is TEMP, so it lives in the connection and not in the file, and the dump of the
  // other process does not show it.
  EXPECT_EQ(store.dump(), before);
  store.exec("DROP TRIGGER refuse");
  // The connection is not left inside a transaction.
  EXPECT_TRUE(store.journal->begin_dispatch(model_fact("new")));
}

}  // namespace
}  // namespace kiv::ai
