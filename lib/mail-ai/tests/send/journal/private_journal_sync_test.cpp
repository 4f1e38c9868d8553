// When the journal's writes reach the disk, counted at SQLite's VFS on a
// real file: a dispatch syncs before it returns; an unsynced outcome syncs
// nothing and is durable with the next dispatch or `settle`; a journal
// that is not in WAL mode syncs every write.
#include <gtest/gtest.h>

#include "mail-ai/send/journal/fact_record.h"
#include "mail-ai/tests/send/journal/journal_support.h"
#include "mail-ai/tests/send/journal/sync_counter.h"

namespace kiv::ai {
namespace {

using testing::JournalFile;
using testing::model_fact;
using testing::SyncCounter;

// Measures, write by write, how many disk syncs the journal causes. The first test runs a table of
// steps on one journal and compares the rise of the sync counter around each step with the
// expected number; the steps build on each other, so their order is part of the test. The second
// hands the journal a database outside WAL mode and checks that even the unsynced call syncs
// there. Small helpers set a fact's state, read the connection's sync level and name the state
// stored under a key.
FactRecord in_state(FactRecord f, FactState state) {
  f.state = state;
  return f;
}

int synchronous_level(JournalFile& store) {
  return store.journal->with_connection([](sqlite3* db) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA synchronous", -1, &stmt, nullptr);
    // The -1 matches no real level, so a failed query cannot pass for one.
    const int value = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    return value;
  });
}

std::string stored_state(PrivateJournal& journal, const std::string& ref) {
  auto fact = journal.read_fact("alice@example.test", "mailbox:1", ref);
  // A missing fact reads as "none", which differs from the state names expected below.
  return fact ? std::string(fact_state_name(fact->state)) : "none";
}

TEST(PrivateJournalSync, UnsyncedOutcomesWaitForTheNextDispatchOrSettle) {
  SyncCounter counter;
  JournalFile store = JournalFile::create();
  PrivateJournal& j = *store.journal;
  ASSERT_TRUE(j.begin_dispatch(model_fact("warm")));  // the WAL's first frames

  struct Step {
    const char* what;
    std::function<bool()> write;
    int syncs;
  };
  // Each number is the rise expected from that step alone. The first settle costs 1 because an
  // outcome is waiting, the second 0 because nothing is; after the dispatch of "b" settle costs 0
  // again, as that sync also covered the completed outcome of "a".
  const Step steps[] = {
      {"dispatch", [&] { return j.begin_dispatch(model_fact("a")).has_value(); }, 1},
      {"unsynced outcome",
       [&] {
         return j.record_outcome_unsynced(in_state(model_fact("a"), FactState::response_received))
             .has_value();
       },
       0},
      {"settle", [&] { return j.settle().has_value(); }, 1},
      {"settle with nothing pending", [&] { return j.settle().has_value(); }, 0},
      {"unsynced outcome",
       [&] {
         return j.record_outcome_unsynced(in_state(model_fact("a"), FactState::completed))
             .has_value();
       },
       0},
      {"the next dispatch syncs it too",
       [&] { return j.begin_dispatch(model_fact("b")).has_value(); }, 1},
      {"settle after the dispatch", [&] { return j.settle().has_value(); }, 0},
      {"synced outcome",
       [&] { return j.record_outcome(in_state(model_fact("b"), FactState::failed)).has_value(); },
       1},
      {"refused unsynced outcome",
       [&] {
         // The negation makes the refusal the expected result: "never" was not dispatched. A
         // refusal must leave nothing pending, which the settle after it shows by costing 0.
         return !j.record_outcome_unsynced(in_state(model_fact("never"), FactState::completed))
                     .has_value();
       },
       0},
      {"settle after a refusal", [&] { return j.settle().has_value(); }, 0},
  };
  for (const Step& step : steps) {
    // The counter runs on through the test, so only the difference belongs to this step.
    const int before = counter.syncs();
    EXPECT_TRUE(step.write()) << step.what;
    EXPECT_EQ(counter.syncs() - before, step.syncs) << step.what;
    // Every durable write runs at FULL again, whatever came before.
    EXPECT_EQ(synchronous_level(store), 2) << step.what;
  }
  EXPECT_EQ(stored_state(j, "a"), "completed");
  EXPECT_EQ(stored_state(j, "b"), "failed");
  // Another connection reads what the unsynced writes committed.
  EXPECT_EQ(testing::sqlite_cli(store.file, "SELECT count(*) FROM ai_execution_facts;"), "3\n");
}

TEST(PrivateJournalSync, OutsideWalModeEveryWriteSyncs) {
  SyncCounter counter;
  auto dir = kiv::testing::TempDir::create("kiv-journal");
  ASSERT_TRUE(dir) << dir.error();
  auto db = open_private_database(*dir / "production.sqlite");
  ASSERT_TRUE(db) << db.error();
  // The table is made by hand because this journal is built straight on a connection, and the mode
  // must be set before the journal takes it over.
  ASSERT_TRUE(run_batch(db->get(),
                        "PRAGMA journal_mode=DELETE;PRAGMA synchronous=FULL;"
                        "CREATE TABLE ai_execution_facts(principal TEXT NOT NULL,resource TEXT "
                        "NOT NULL,reference TEXT NOT NULL,record TEXT NOT NULL,"
                        "PRIMARY KEY(principal,resource,reference));"));
  PrivateJournal journal(std::move(*db));
  ASSERT_TRUE(journal.begin_dispatch(model_fact("a")));
  // Taken after the dispatch, so that its syncs do not count for the outcome.
  const int before = counter.syncs();
  ASSERT_TRUE(journal.record_outcome_unsynced(in_state(model_fact("a"), FactState::completed)));
  // Only a rise is required, since a rollback journal may need several syncs for one commit.
  EXPECT_GT(counter.syncs(), before);
  EXPECT_EQ(stored_state(journal, "a"), "completed");
}

}  // namespace
}  // namespace kiv::ai
