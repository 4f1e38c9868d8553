// The private AI store as kiv-invoke opens it at start-up, like the
// program: made the user's alone under a loose umask, its journal writing
// with FULL synchronous writes, the same installation id on every start,
// and a start that ends with its line when the store cannot be opened.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "base/json_value.h"
#include "tests/support/kiv-invoke/tests/invoke_fixture.h"
#include "tests/support/servers/child_process.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::private_store_invoke {
namespace {

using kiv::json::Value;

// Both tests run the whole program through start_once, compare its exit code and its output with
// exact text, and then examine what it left on disk from outside. File modes come from lstat,
// database contents from the sqlite3 tool, and the tree from a sorted listing. The first test
// keeps one home across two starts, so the second start meets the store the first one made. The
// second plants something wrong at the store's path after a good start and checks that the failed
// start adds and removes nothing.
const std::string kPing = R"({"id":1,"command":"ping","args":{}})"
                          "\n";
const std::string kPong = R"({"id":1,"resolve":{"ok":true,"data":"pong"}})"
                          "\n";

// The journal connection's own setting: another process reading the file
// would see only its own connection's. Answered at once, before the ping.
const std::string kJournalProbe = R"({"id":2,"probe":"journal"})"
                                  "\n";
const std::string kJournalSettings = R"({"id":2,"probe":{"synchronous":2}})"
                                     "\n";

class PrivateStoreInvoke : public kiv::testing::InvokeFixture {
 protected:
  kiv::testing::ChildResult start_once(const std::function<void()>& while_running = {},
                                       const std::string& input = kPing) {
    return run_once(input, {}, while_running);
  }
};

// Uses lstat, so a symbolic link reports its own mode instead of its target's. A missing file
// gives 0, which cannot match an expected 0600, and the mask drops the file type bits but keeps
// setuid, setgid and sticky.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// A failed run comes back as text, so the caller's comparison fails and shows the reason.
// Successful output keeps the newline sqlite3 prints after each row.
std::string sqlite(const std::filesystem::path& db, const std::string& sql) {
  auto out =
      kiv::testing::run_checked({"/usr/bin/sqlite3", db.string(), sql}, {"PATH=/usr/bin:/bin"});
  return out ? *out : "sqlite3 failed: " + out.error();
}

// Directory order is unspecified, so the paths are sorted to make two listings comparable. Links
// to directories are listed but not entered.
std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); ++it) {
    out.push_back(it->path().lexically_relative(dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(PrivateStoreInvoke, AFreshStartMakesThePrivateStoreTheUsersAlone) {
  const auto dir = home() / "com.zembrik.mail" / "ai-execution";
  const auto db = dir / "production.sqlite";
  std::vector<unsigned> running;
  // The child inherits this umask. Under 022, default creation modes would give 0755 and 0644, so
  // the 0700 and 0600 expected below must be set by the program itself. The old value is restored
  // before the first ASSERT, which could leave the test early.
  const mode_t old_umask = ::umask(022);
  auto first = start_once(
      [&] {
        // Sampled during the run because SQLite normally deletes the -wal and -shm files when the
        // last connection closes.
        running = {mode_of(dir), mode_of(db), mode_of(dir / "production.sqlite-wal"),
                   mode_of(dir / "production.sqlite-shm")};
      },
      kJournalProbe + kPing);
  ::umask(old_umask);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, kJournalSettings + kPong);  // FULL
  EXPECT_EQ(running, (std::vector<unsigned>{0700, 0600, 0600, 0600}));
  // WAL mode is stored in the database file, so unlike synchronous it can be read from another
  // process.
  EXPECT_EQ(sqlite(db, "PRAGMA journal_mode;"), "wal\n");
  EXPECT_EQ(sqlite(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;"),
            "ai_execution_facts\nai_execution_meta\nai_pending_drafts\n");
  // The query has no WHERE clause, so a second row would lengthen the result: 37 is one value of
  // 36 characters plus its newline.
  const std::string id = sqlite(db, "SELECT value FROM ai_execution_meta;");
  EXPECT_EQ(id.size(), 37u) << id;

  auto second = start_once();
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(sqlite(db, "SELECT value FROM ai_execution_meta;"), id);
}

TEST_F(PrivateStoreInvoke, ABrokenPrivateStoreEndsStartUp) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& app_dir)> prepare;
    std::string line;
  };
  const Case cases[] = {
      {"linked directory",
       [](const std::filesystem::path& app) {
         std::filesystem::create_directories(app.parent_path() / "elsewhere");
         std::filesystem::create_directory_symlink(app.parent_path() / "elsewhere",
                                                   app / "ai-execution");
       },
       "Failed to setup app: Private AI directory must not be an alias\n"},
      {"file in its place",
       [](const std::filesystem::path& app) {
         ASSERT_TRUE(kiv::testing::write_file(app / "ai-execution", ""));
       },
       "Failed to setup app: Private AI directory must not be an alias\n"},
      {"linked database",
       [](const std::filesystem::path& app) {
         // The directory itself is in order here, so start-up gets as far as the database link.
         // The link's target does not exist; opening through it would create elsewhere.sqlite in
         // the home, and the listing would show it.
         std::filesystem::create_directory(app / "ai-execution");
         ::chmod((app / "ai-execution").c_str(), 0700);
         std::filesystem::create_symlink(app.parent_path() / "elsewhere.sqlite",
                                         app / "ai-execution" / "production.sqlite");
       },
       "Failed to setup app: cannot open AI request journal\n"},
  };
  for (const auto& c : cases) {
    renew_home();
    const auto app = home() / "com.zembrik.mail";
    // The mail store exists already; only the private store is broken.
    ASSERT_EQ(start_once().exit_code, 0) << c.name;
    std::filesystem::remove_all(app / "ai-execution");
    c.prepare(app);
    // Taken after prepare, so the planted link or file counts as expected content.
    const auto before = entries(home());
    auto s = start_once();
    EXPECT_EQ(s.exit_code, 101) << c.name;
    EXPECT_EQ(s.err, c.line) << c.name;
    EXPECT_EQ(s.out, "") << c.name;
    // The mail store's own files may change as it opens; nothing private is made.
    auto after = entries(home());
    std::erase_if(after, [](const std::string& e) { return e.find("kiv-mail.db") != e.npos; });
    auto expected = before;
    std::erase_if(expected, [](const std::string& e) { return e.find("kiv-mail.db") != e.npos; });
    EXPECT_EQ(after, expected) << c.name;
  }
}

}  // namespace
}  // namespace kiv::private_store_invoke
