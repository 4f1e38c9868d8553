// The journal's list writes and keyed find on a real file: each record of a
// list under the single write's rules, in one transaction; a failure of the
// database writes none of the list; a refused outcome ends the list with the
// records before it kept; withdrawn claims free their keys, and nothing
// else is ever withdrawn.
#include <gtest/gtest.h>

#include "mail-ai/send/journal/fact_record.h"
#include "mail-ai/tests/send/journal/journal_support.h"

namespace kiv::ai {
namespace {

using testing::JournalFile;
using testing::model_fact;

std::vector<std::string> states(PrivateJournal& j) {
  std::vector<std::string> out;
  auto facts = j.list_facts("alice@example.test", "");
  EXPECT_TRUE(facts) << facts.error();
  if (!facts) return out;
  for (const auto& f : *facts)
    out.push_back(f.request_ref + "=" + std::string(fact_state_name(f.state)));
  return out;
}

TEST(PrivateJournalLists, DispatchesWriteTheNewAndRefuseTheKnown) {
  JournalFile store = JournalFile::create();
  PrivateJournal& j = *store.journal;
  ASSERT_TRUE(j.begin_dispatch(model_fact("b")));
  FactRecord no_epoch = model_fact("d");
  no_epoch.epoch = 0;
  auto written = j.begin_dispatches({model_fact("a"), model_fact("b"), model_fact("c"), no_epoch});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(states(j), (std::vector<std::string>{"b=dispatched", "a=dispatched", "c=dispatched"}));
  // Again: every key is known now.
  written = j.begin_dispatches({model_fact("a"), model_fact("c")});
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, (std::vector<bool>{false, false}));
  written = j.begin_dispatches({});
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->empty());
}

TEST(PrivateJournalLists, AFailingDatabaseWritesNoneOfTheList) {
  JournalFile store = JournalFile::create();
  PrivateJournal& j = *store.journal;
  ASSERT_TRUE(j.begin_dispatch(model_fact("kept")));
  const std::string before = store.dump();
  store.exec(
      "CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.ai_execution_facts "
      "WHEN NEW.reference = 'second' BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END");
  auto written = j.begin_dispatches({model_fact("first"), model_fact("second")});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "refused by trigger");
  EXPECT_EQ(store.dump(), before);
  store.exec("DROP TRIGGER refuse");
  // The connection is not left inside a transaction.
  EXPECT_TRUE(j.begin_dispatches({model_fact("first")}));
}

TEST(PrivateJournalLists, OutcomesUpToTheFirstRefusal) {
  JournalFile store = JournalFile::create();
  PrivateJournal& j = *store.journal;
  ASSERT_TRUE(j.begin_dispatches({model_fact("a"), model_fact("b"), model_fact("c")}));
  const auto completed = [](const char* ref) {
    FactRecord f = model_fact(ref);
    f.state = FactState::completed;
    return f;
  };
  // "x" was never dispatched: "a" stays completed, "c" dispatched.
  EXPECT_FALSE(j.record_outcomes({completed("a"), completed("x"), completed("c")}));
  EXPECT_EQ(states(j), (std::vector<std::string>{"a=completed", "b=dispatched", "c=dispatched"}));
  EXPECT_TRUE(j.record_outcomes({completed("b"), completed("c")}));
  EXPECT_EQ(states(j), (std::vector<std::string>{"a=completed", "b=completed", "c=completed"}));
}

// Only a "background" claim still dispatched as given goes: a claim that
// moved on (completed, or rewritten under another epoch), a model request's
// fact and a key with nothing stay. The freed key takes a new claim.
TEST(PrivateJournalLists, WithdrawnClaimsFreeTheirKeysAndNothingElseGoes) {
  JournalFile store = JournalFile::create();
  PrivateJournal& j = *store.journal;
  const auto claim = [](const char* ref) {
    FactRecord f = model_fact(ref);
    f.kind = "background";
    f.operation = "classify_mail";
    f.session_id.clear();
    return f;
  };
  ASSERT_TRUE(j.begin_dispatches(
      {claim("free"), claim("done"), claim("other-epoch"), model_fact("model"), claim("kept")}));
  FactRecord done = claim("done");
  done.state = FactState::completed;
  ASSERT_TRUE(j.record_outcome(done));
  FactRecord elsewhere = claim("other-epoch");
  elsewhere.epoch = 2;
  auto withdrawn = j.withdraw_claims(
      {claim("free"), claim("done"), elsewhere, model_fact("model"), claim("never")});
  ASSERT_TRUE(withdrawn) << withdrawn.error();
  EXPECT_EQ(*withdrawn, 1u);
  EXPECT_EQ(states(j), (std::vector<std::string>{"done=completed", "other-epoch=dispatched",
                                                 "model=dispatched", "kept=dispatched"}));
  auto again = j.begin_dispatches({claim("free"), claim("kept")});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (std::vector<bool>{true, false}));

  // A failing database withdraws none of the list.
  const std::string before = store.dump();
  store.exec(
      "CREATE TEMP TRIGGER refuse BEFORE DELETE ON main.ai_execution_facts "
      "WHEN OLD.reference = 'kept' BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END");
  auto failed = j.withdraw_claims({claim("free"), claim("kept")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "refused by trigger");
  EXPECT_EQ(store.dump(), before);
}

TEST(PrivateJournalLists, FindTellsNoneFromAFailedRead) {
  JournalFile store = JournalFile::create();
  PrivateJournal& j = *store.journal;
  ASSERT_TRUE(j.begin_dispatch(model_fact("good")));
  auto found = j.find_fact("alice@example.test", "mailbox:1", "good");
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  EXPECT_EQ(write_fact_record(**found), write_fact_record(model_fact("good")));
  found = j.find_fact("alice@example.test", "mailbox:2", "good");
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
  store.exec(
      "INSERT INTO ai_execution_facts VALUES('alice@example.test','mailbox:1','bad',"
      "'{\"epoch\":-1}')");
  EXPECT_FALSE(j.find_fact("alice@example.test", "mailbox:1", "bad"));
}

}  // namespace
}  // namespace kiv::ai
