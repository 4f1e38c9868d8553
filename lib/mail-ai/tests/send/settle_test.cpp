// Settling the sends an earlier run left dispatched, on a real journal
// file: only delivery facts still "dispatched", of every principal, become
// "pending_unknown"; everything else stays byte for byte.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <vector>

#include "mail-ai/send/journal/fact_record.h"
#include "mail-ai/send/settle.h"
#include "mail-ai/tests/send/journal/journal_support.h"
#include "mail-ai/tests/send/send_fact.h"

namespace kiv::ai {
namespace {

using testing::JournalFile;
using testing::sqlite_cli;

FactRecord fact(std::string ref, std::string kind, std::string principal, FactState state) {
  return testing::delivery_fact(std::move(ref), std::move(kind), std::move(principal),
                                "mailbox:acc-1", state);
}

TEST(SettleInterruptedSends, BooksEveryPrincipalsDispatchedDeliveryAsUnknownAndNothingElse) {
  JournalFile file = JournalFile::create();
  PrivateJournal& journal = *file.journal;
  const struct {
    FactRecord fact;
    FactState after;
  } cases[] = {
      {fact("smtp-a", "smtp", "local:x", FactState::dispatched), FactState::pending_unknown},
      {fact("center-b", "center", "ann@example.test", FactState::dispatched),
       FactState::pending_unknown},
      {fact("smtp-c", "smtp", "bob@example.test", FactState::dispatched),
       FactState::pending_unknown},
      {fact("smtp-d", "smtp", "local:x", FactState::succeeded), FactState::succeeded},
      {fact("smtp-e", "smtp", "local:x", FactState::failed), FactState::failed},
      {fact("center-f", "center", "local:x", FactState::queued), FactState::queued},
      {fact("m-1", "model", "local:x", FactState::dispatched), FactState::dispatched},
      {fact("t-1", "tool", "ann@example.test", FactState::dispatched), FactState::dispatched},
  };
  for (const auto& c : cases) {
    FactRecord first = c.fact;
    first.state = FactState::dispatched;
    ASSERT_TRUE(journal.begin_dispatch(first)) << c.fact.request_ref;
    if (c.fact.state != FactState::dispatched) {
      ASSERT_TRUE(journal.record_outcome(c.fact)) << c.fact.request_ref;
    }
  }
  auto settled = settle_interrupted_sends(journal);
  ASSERT_TRUE(settled) << settled.error();
  EXPECT_EQ(*settled, 3u);
  for (const auto& c : cases) {
    auto stored = journal.read_fact(c.fact.principal, c.fact.resource, c.fact.request_ref);
    ASSERT_TRUE(stored) << c.fact.request_ref;
    FactRecord expected = c.fact;
    expected.state = c.after;
    EXPECT_EQ(write_fact_record(*stored), write_fact_record(expected)) << c.fact.request_ref;
  }
  // As another reader of the file sees it, and a second run books none.
  EXPECT_EQ(sqlite_cli(file.file,
                       "SELECT count(*) FROM ai_execution_facts WHERE record LIKE "
                       "'%\"state\":\"pending_unknown\"%'"),
            "3\n");
  auto again = settle_interrupted_sends(journal);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

// The statements one settling runs on the journal's connection.
int statements_settling(JournalFile& file) {
  int count = 0;
  file.journal->with_connection([&](sqlite3* db) {
    sqlite3_trace_v2(
        db, SQLITE_TRACE_STMT,
        [](unsigned, void* counted, void*, void*) {
          ++*static_cast<int*>(counted);
          return 0;
        },
        &count);
  });
  auto settled = settle_interrupted_sends(*file.journal);
  file.journal->with_connection([](sqlite3* db) { sqlite3_trace_v2(db, 0, nullptr, nullptr); });
  EXPECT_TRUE(settled) << settled.error();
  EXPECT_EQ(settled.value_or(0), 2u);
  return count;
}

// Start-up reads what it books, not every principal's journal: the work is
// the same however many principals and other facts the file holds.
TEST(SettleInterruptedSends, CostsTheSameHoweverManyOtherFactsAndPrincipals) {
  auto journal_with = [](int principals, int facts_each) {
    JournalFile file = JournalFile::create();
    std::vector<FactRecord> others;
    for (int p = 0; p < principals; ++p) {
      for (int f = 0; f < facts_each; ++f) {
        const std::string n = std::to_string(p) + "-" + std::to_string(f);
        others.push_back(fact("m-" + n, "model", "p" + std::to_string(p) + "@example.test",
                              FactState::dispatched));
      }
    }
    EXPECT_TRUE(file.journal->begin_dispatches(std::move(others)));
    EXPECT_TRUE(
        file.journal->begin_dispatch(fact("smtp-a", "smtp", "local:x", FactState::dispatched)));
    EXPECT_TRUE(file.journal->begin_dispatch(
        fact("center-b", "center", "ann@example.test", FactState::dispatched)));
    // A record that is no JSON at all stops nothing but writes to its key.
    file.exec(
        "INSERT INTO ai_execution_facts VALUES('z@example.test','mailbox:acc-1','smtp-z','{')");
    return file;
  };
  JournalFile small = journal_with(0, 0);
  JournalFile large = journal_with(40, 25);
  EXPECT_EQ(statements_settling(large), statements_settling(small));
  EXPECT_EQ(sqlite_cli(large.file,
                       "SELECT count(*) FROM ai_execution_facts WHERE record LIKE "
                       "'%\"state\":\"dispatched\"%'"),
            "1000\n");
}

// The steps SQLite's machine takes for one settling: what it reads.
int steps_settling(JournalFile& file) {
  int steps = 0;
  file.journal->with_connection([&](sqlite3* db) {
    // The journal keeps its key read and upsert prepared: their counts so
    // far are the writes that made the file.
    for (sqlite3_stmt* stmt = sqlite3_next_stmt(db, nullptr); stmt;
         stmt = sqlite3_next_stmt(db, stmt)) {
      sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
    }
    sqlite3_trace_v2(
        db, SQLITE_TRACE_PROFILE,
        [](unsigned, void* counted, void* stmt, void*) {
          *static_cast<int*>(counted) +=
              sqlite3_stmt_status(static_cast<sqlite3_stmt*>(stmt), SQLITE_STMTSTATUS_VM_STEP, 0);
          return 0;
        },
        &steps);
  });
  auto settled = settle_interrupted_sends(*file.journal);
  file.journal->with_connection([](sqlite3* db) { sqlite3_trace_v2(db, 0, nullptr, nullptr); });
  EXPECT_TRUE(settled) << settled.error();
  EXPECT_EQ(settled.value_or(0), 1u);
  return steps;
}

// A start reads the sends an earlier run left dispatched, not the journal:
// the thousands of sends and model calls booked long ago are not visited.
TEST(SettleInterruptedSends, ReadsOnlyTheDispatchedSendsHoweverLongTheJournal) {
  auto journal_with = [](int past) {
    JournalFile file = JournalFile::create();
    std::vector<FactRecord> facts;
    for (int n = 0; n < past; ++n) {
      const bool send = n % 4 == 0;
      FactRecord f = fact((send ? "smtp-old-" : "model-") + std::to_string(n),
                          send ? "smtp" : "model", "local:x", FactState::dispatched);
      f.state = send ? FactState::succeeded : FactState::completed;
      facts.push_back(std::move(f));
    }
    facts.push_back(fact("smtp-left", "smtp", "local:x", FactState::dispatched));
    EXPECT_TRUE(file.journal->begin_dispatches(std::move(facts)));
    return file;
  };
  JournalFile small = journal_with(0);
  JournalFile large = journal_with(2000);
  EXPECT_EQ(steps_settling(large), steps_settling(small));
}

TEST(SettleInterruptedSends, AnUnreadableJournalIsReported) {
  JournalFile file = JournalFile::create();
  file.exec("DROP TABLE ai_execution_facts");
  EXPECT_FALSE(settle_interrupted_sends(*file.journal));
}

}  // namespace
}  // namespace kiv::ai
