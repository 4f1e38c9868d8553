#include "mail-core/store/wal_checkpointer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "lib/mail-core/tests/store/fixture.h"

namespace kiv::store {
namespace {

using testing::StoreTest;

constexpr std::int64_t kPages = 8;

// The database file grows only when a checkpoint copies the log into it:
// its size tells whether one ran.
class WalCheckpoints : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    exec("CREATE TABLE pages_of_log (b BLOB)");
    exec("PRAGMA wal_checkpoint(TRUNCATE)");
    start_size_ = file_size();
  }

  std::uintmax_t file_size() const { return std::filesystem::file_size(db_path()); }
  bool copied() const { return file_size() > start_size_; }

  // One commit of about `pages` pages of the log.
  void commit_pages(int pages) {
    exec("BEGIN");
    for (int i = 0; i < pages; ++i) exec("INSERT INTO pages_of_log VALUES (zeroblob(4000))");
    exec("COMMIT");
  }

  std::uintmax_t start_size_ = 0;
};

TEST_F(WalCheckpoints, ALongLogIsCopiedByTheCheckpointerNotByTheCommit) {
  auto checkpointer = WalCheckpointer::start(db_path(), kPages);
  ASSERT_TRUE(checkpointer) << mail::format_mail_error(checkpointer.error());
  {
    ScopedCheckpoints scope(store(), checkpointer->get());
    commit_pages(static_cast<int>(2 * kPages));
  }
  // Bounded wait for the checkpointer's thread.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((*checkpointer)->finished() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ((*checkpointer)->finished(), 1u);
  EXPECT_TRUE(copied());
  (*checkpointer)->stop();
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM pages_of_log"), 2 * kPages);
}

// A checkpointer that no longer runs (here: stopped) never checkpoints: a
// commit leaves a log of up to four times its length alone and copies a
// longer one itself, so the log stays bounded.
TEST_F(WalCheckpoints, TheCommitCopiesItselfOnlyALogFourTimesTheCheckpointersLength) {
  auto checkpointer = WalCheckpointer::start(db_path(), kPages);
  ASSERT_TRUE(checkpointer);
  (*checkpointer)->stop();
  ScopedCheckpoints scope(store(), checkpointer->get());
  commit_pages(static_cast<int>(2 * kPages));
  EXPECT_FALSE(copied());
  commit_pages(static_cast<int>(3 * kPages));
  EXPECT_TRUE(copied());
  EXPECT_EQ((*checkpointer)->finished(), 0u);
}

TEST_F(WalCheckpoints, WithoutACheckpointerTheCommitCopiesFromTheGivenLength) {
  ScopedCheckpoints scope(store(), nullptr, 4 * kPages);
  commit_pages(static_cast<int>(2 * kPages));
  EXPECT_FALSE(copied()) << "SQLite's 1,000 pages are not in force, nor a shorter length";
  commit_pages(static_cast<int>(3 * kPages));
  EXPECT_TRUE(copied());
}

TEST_F(WalCheckpoints, TheConnectionsOwnSettingIsBackAfterwards) {
  for (int setting : {1000, 0, 50}) {
    exec("PRAGMA wal_autocheckpoint=" + std::to_string(setting));
    { ScopedCheckpoints scope(store(), nullptr); }
    EXPECT_EQ(query_int("PRAGMA wal_autocheckpoint"), setting);
  }
}

TEST_F(WalCheckpoints, AStoreFileThatIsNotThereIsAnError) {
  EXPECT_FALSE(WalCheckpointer::start(db_path() + ".missing"));
}

}  // namespace
}  // namespace kiv::store
