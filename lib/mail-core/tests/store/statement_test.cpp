// The statement wrapper: kept failures, reuse of prepared statements and
// savepoints inside a caller's transaction.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "mail-core/tests/store/fixture.h"

namespace kiv::store {
namespace {

using testing::StoreTest;

class Statements : public StoreTest {};

TEST_F(Statements, ReusedStatementsStartClean) {
  exec("INSERT INTO ai_settings (key, value) VALUES ('a', '1'), ('b', '2')");
  constexpr std::string_view sql = "SELECT value FROM ai_settings WHERE key=?1";
  auto read = [&](std::string_view key) {
    auto stmt = prepare(store(), sql);
    EXPECT_TRUE(stmt);
    stmt->bind_text(1, key);
    auto v = first_row(*stmt, [](Statement& r) { return r.text(0); });
    EXPECT_TRUE(v);
    return v ? v->value_or("<none>") : "<error>";
  };
  // Two live statements of one text are independent.
  auto first = prepare(store(), sql);
  auto second = prepare(store(), sql);
  ASSERT_TRUE(first && second);
  first->bind_text(1, "a");
  second->bind_text(1, "b");
  ASSERT_TRUE(*first->step());
  ASSERT_TRUE(*second->step());
  EXPECT_EQ(first->text(0), "1");
  EXPECT_EQ(second->text(0), "2");
  first = prepare(store(), "SELECT 1");  // the old one goes back half-read
  EXPECT_EQ(read("b"), "2");

  // A reused statement carries neither the bindings nor the failure of its
  // last use.
  {
    auto failing = prepare(store(), sql);
    failing->bind_text(1, "a");
    ASSERT_TRUE(*failing->step());
    failing->integer(0);  // a text read as an integer
    EXPECT_FALSE(failing->row_status());
    failing->bind_text(99, "x");
  }
  auto reused = prepare(store(), sql);
  auto none = first_row(*reused, [](Statement& r) { return r.text(0); });
  ASSERT_TRUE(none) << format_mail_error(none.error());
  EXPECT_FALSE(none->has_value()) << "the key is unbound (NULL)";

  // Many different texts still prepare and run.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(read(i % 2 ? "a" : "b"), i % 2 ? "1" : "2");
  for (int i = 0; i < 100; ++i) {
    auto stmt = prepare(store(), "SELECT " + std::to_string(i));
    auto v = first_row(*stmt, [](Statement& r) { return r.integer(0); });
    EXPECT_EQ(**v, i);
  }
}

TEST_F(Statements, BindFailureIsReportedByStep) {
  auto stmt = prepare(store(), "SELECT ?1");
  ASSERT_TRUE(stmt);
  stmt->bind_text(2, "no such parameter");
  auto stepped = stmt->step();
  ASSERT_FALSE(stepped);
  EXPECT_EQ(stepped.error(), mail::MailError::storage("column index out of range"));
  auto bad = prepare(store(), "SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), mail::MailError::storage("near \"SELEC\": syntax error"));
}

TEST_F(Statements, SavepointsNestInATransaction) {
  {
    auto outer = Transaction::begin(store());
    ASSERT_TRUE(outer);
    {
      auto inner = Transaction::savepoint(store());
      exec("INSERT INTO ai_settings (key, value) VALUES ('dropped', '1')");
    }  // rolled back alone
    {
      auto inner = Transaction::savepoint(store());
      exec("INSERT INTO ai_settings (key, value) VALUES ('kept', '1')");
      ASSERT_TRUE(inner->commit());
    }
    ASSERT_TRUE(outer->commit());
  }
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM ai_settings WHERE key='kept'"), 1);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM ai_settings WHERE key='dropped'"), 0);
  {
    auto outer = Transaction::begin(store());
    auto inner = Transaction::savepoint(store());
    exec("INSERT INTO ai_settings (key, value) VALUES ('gone', '1')");
    ASSERT_TRUE(inner->commit());
  }  // the outer transaction takes the released savepoint with it
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM ai_settings WHERE key='gone'"), 0);
}

// A process that opens a store, writes a row and reads it back exits 0 when
// SQLite counted no memory meanwhile, 1 when it did, 2 when the store failed.
// SQLite takes the setting only before its first use, so each case runs in a
// process of its own (the threadsafe style runs the binary again).
int open_a_store(kiv::testing::TempDir& dir) {
  auto opened = open_and_migrate_store(dir.path().string());
  if (!opened || !execute_batch(*opened, "INSERT INTO ai_settings (key, value) VALUES ('k', 'v')"))
    return 2;
  auto stmt = prepare(*opened, "SELECT value FROM ai_settings WHERE key='k'");
  if (!stmt) return 2;
  auto value = first_row(*stmt, [](Statement& r) { return r.text(0); });
  if (!value || *value != std::optional<std::string>("v")) return 2;
  return sqlite3_memory_used() == 0 ? 0 : 1;
}

[[noreturn]] void open_a_store_and_exit(bool configure_first) {
  if (configure_first) configure_sqlite_library();
  int code = 2;
  // _Exit runs no destructors, so the store and its directory go first.
  if (auto dir = kiv::testing::TempDir::create("kiv-store-lib")) code = open_a_store(*dir);
  std::_Exit(code);
}

TEST(SqliteLibrary, ConfiguredFirstTheStoreWorksWithoutMemoryStatistics) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(open_a_store_and_exit(true), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(open_a_store_and_exit(false), ::testing::ExitedWithCode(1), "")
      << "unconfigured, SQLite counts its memory";
}

}  // namespace
}  // namespace kiv::store
