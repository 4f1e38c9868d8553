// The private AI store on real files with the real core as its start-up
// probe: what a fresh start makes, what survives a restart, each refusal of
// the opening with nothing made, and the file shared with other processes
// (a write lock held elsewhere, a writer killed after booking).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>

#include "mail-ai/send/journal/journal_recovery.h"
#include "mail-ai/tests/corehost/core_host_support.h"
#include "mail-ai/tests/send/journal/journal_support.h"

namespace kiv::ai {
namespace {

using namespace std::chrono_literals;
using testing::JournalFile;
using testing::model_fact;
using testing::PipedChild;
using testing::sqlite_cli;
using testing::StagedCoreSuite;

// Opens the private AI store on real directories and checks the result from outside, through file
// modes, directory listings, raw bytes and a separate sqlite3 process. Every test works in a data
// directory made by SetUp; the table tests call SetUp again so that each case starts empty. An
// opening either installs a journal, drafts and an installation id or leaves the store without an
// installation. Further tests let other processes hold the write lock or die after booking a fact.
// The last group damages the journal file, expects the opening to refuse it, and has it moved
// aside for a fresh one.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// A fixed list of one mailbox, "1", which a test can recognise when it comes back through the
// installation's account source.
class AccountsStub final : public AiMailboxSource {
 public:
  std::expected<std::vector<std::string>, std::string> list_ai_mailboxes() const override {
    return std::vector<std::string>{"1"};
  }
};

class PrivateStoreIntegration : public StagedCoreSuite {
 protected:
  void SetUp() override {
    auto dir = kiv::testing::TempDir::create("kiv-private");
    ASSERT_TRUE(dir) << dir.error();
    // Held by pointer so that a second call replaces the directory with a new one.
    data_ = std::make_unique<kiv::testing::TempDir>(std::move(*dir));
  }

  PrivateStoreSetup setup(std::string environment = "production") const {
    return {data_->path(), std::move(environment), std::make_shared<AccountsStub>(),
            staged_->package};
  }
  std::filesystem::path private_dir() const { return data_->path() / "ai-execution"; }
  // Named after the default environment of setup(), so it holds only for tests that leave that
  // environment alone.
  std::filesystem::path db() const { return private_dir() / "production.sqlite"; }
  // Every entry below the data directory, links not followed.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    // The iterator does not descend into linked directories by default, so a link counts as one
    // entry and its target's contents are not listed through it.
    for (auto it = std::filesystem::recursive_directory_iterator(data_->path());
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      out.push_back(it->path().lexically_relative(data_->path()).string());
    }
    // Directory order is unspecified; sorting makes the list comparable with a literal one.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<kiv::testing::TempDir> data_;
};

TEST_F(PrivateStoreIntegration, AFreshStartMakesThePrivateFilesAndTheInstallation) {
  // Under this mask a file created with the usual 0666 would end up 0644, so the 0600 expected
  // below cannot come from the mask. The mask belongs to the whole process, so it is put back
  // before the first assertion that could leave the test.
  const mode_t old_mask = ::umask(022);
  AiPrivateStore store;
  auto opened = open_ai_private_store(store, setup());
  ::umask(old_mask);
  ASSERT_TRUE(opened) << opened.error().code << " " << opened.error().message;

  const AiHostInstallation* installation = store.installation.get();
  ASSERT_NE(installation, nullptr);
  EXPECT_EQ(installation->environment, "production");
  // The pattern of a random UUID: the third group begins with version 4, the fourth with a variant
  // digit 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      installation->installation_id,
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << installation->installation_id;
  ASSERT_TRUE(installation->account_source);
  EXPECT_EQ(*installation->account_source->list_ai_mailboxes(), std::vector<std::string>{"1"});
  ASSERT_TRUE(installation->journal->begin_dispatch(model_fact()));

  EXPECT_EQ(mode_of(private_dir()), 0700u);
  // The two companion files are checked while the store is still open, because SQLite normally
  // removes them when the last connection closes.
  for (const char* name : {"production.sqlite", "production.sqlite-wal", "production.sqlite-shm"}) {
    EXPECT_EQ(mode_of(private_dir() / name), 0600u) << name;
  }
  EXPECT_EQ(sqlite_cli(db(), "PRAGMA journal_mode;"), "wal\n");
  // The text is compared as sqlite3 prints it, with names padded into columns, so adding or
  // renaming a table changes this line.
  EXPECT_EQ(sqlite_cli(db(), ".tables"),
            "ai_execution_facts  ai_execution_meta   ai_pending_drafts \n");
  // The id must be what is stored in the file, not just a value held in memory; exactly one row is
  // printed.
  EXPECT_EQ(sqlite_cli(db(), "SELECT value FROM ai_execution_meta;"),
            installation->installation_id + "\n");
  auto& journal = dynamic_cast<PrivateJournal&>(*installation->journal);
  // The synchronous level belongs to a connection and not to the file, so asking through
  // sqlite_cli would report that process's own level. 2 is FULL.
  const int synchronous = journal.with_connection([](sqlite3* db) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA synchronous", -1, &stmt, nullptr);
    const int value = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    return value;
  });
  EXPECT_EQ(synchronous, 2);
  const bool draft_open = store.drafts.with_connection([](sqlite3* db) { return db != nullptr; });
  EXPECT_TRUE(draft_open);
}

TEST_F(PrivateStoreIntegration, TheInstallationIdSurvivesRestarts) {
  std::string first;
  for (int start = 0; start < 3; ++start) {
    // Declared inside the loop so that each store is destroyed before the next opening, which
    // makes every round a real restart.
    AiPrivateStore store;
    auto opened = open_ai_private_store(store, setup());
    ASSERT_TRUE(opened) << opened.error().message;
    const std::string id = store.installation.get()->installation_id;
    if (start == 0) first = id;
    EXPECT_EQ(id, first) << start;
  }
  // Later starts must reuse the stored id; a second row would mean that one of them had added its
  // own.
  EXPECT_EQ(sqlite_cli(db(), "SELECT count(*) FROM ai_execution_meta;"), "1\n");
}

TEST_F(PrivateStoreIntegration, ASecondOpenOfTheSameObjectFailsAndKeepsTheFirst) {
  AiPrivateStore store;
  ASSERT_TRUE(open_ai_private_store(store, setup()));
  const AiHostInstallation* first = store.installation.get();
  // The failure comes from the drafts, which are already open. The installation pointer must be
  // the very same object afterwards, and its journal must still take writes.
  auto again = open_ai_private_store(store, setup());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), (AiError{"AI_DRAFT_STORAGE", "Cannot open durable draft storage"}));
  EXPECT_EQ(store.installation.get(), first);
  EXPECT_TRUE(first->journal->begin_dispatch(model_fact()));
}

TEST_F(PrivateStoreIntegration, WiderModesAreTightenedAtOpen) {
  std::filesystem::create_directory(private_dir());
  ::chmod(private_dir().c_str(), 0755);
  // SQLite accepts an empty file as a new database, so the opening gets past it and only the modes
  // are in question. They are set with chmod because the mode given at creation passes through the
  // mask.
  ASSERT_TRUE(kiv::testing::write_file(db(), ""));
  ::chmod(db().c_str(), 0644);
  AiPrivateStore store;
  ASSERT_TRUE(open_ai_private_store(store, setup()));
  EXPECT_EQ(mode_of(private_dir()), 0700u);
  EXPECT_EQ(mode_of(db()), 0600u);
  EXPECT_EQ(mode_of(private_dir() / "production.sqlite-wal"), 0600u);
}

TEST_F(PrivateStoreIntegration, RefusedOpeningsMakeNothing) {
  // Works on a copy of the package, so the staged one stays usable for the other cases.
  const auto missing_core = [] {
    auto package = std::make_shared<CorePackage>(*staged_->package);
    package->binary = "/nonexistent/core/kiv-core-mail";
    return package;
  };
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& data)> prepare;
    std::function<PrivateStoreSetup(PrivateStoreSetup)> change;
    AiError error;
    std::vector<std::string> left;  // entries below the data directory afterwards
    bool needs_root = false;        // making a directory another user's takes chown
  };
  const auto same = [](PrivateStoreSetup s) { return s; };
  const auto none = [](const std::filesystem::path&) {};
  // The fields are the change to the directory, the change to the setup, the expected error, and
  // the entries left afterwards. An empty list means that not even the private directory was made;
  // where entries are listed, they are the ones the case itself put there.
  const Case cases[] = {
      {"relative directory",
       none,
       [&](PrivateStoreSetup s) {
         s.data_dir = "relative/dir";
         // Both the directory and the core are wrong here, and the directory's error is expected,
         // so the path is checked before the core is tried.
         s.core_package = missing_core();
         return s;
       },
       {"INVALID_ARGUMENT", "private AI data directory must be absolute"},
       {}},
      {"empty environment",
       none,
       [](PrivateStoreSetup s) {
         s.environment = "";
         return s;
       },
       {"INVALID_ARGUMENT", "invalid host environment"},
       {}},
      {"dotted environment",
       none,
       [](PrivateStoreSetup s) {
         s.environment = "prod.x";
         return s;
       },
       {"INVALID_ARGUMENT", "invalid host environment"},
       {}},
      {"slash environment",
       none,
       [](PrivateStoreSetup s) {
         s.environment = "../x";
         return s;
       },
       {"INVALID_ARGUMENT", "invalid host environment"},
       {}},
      {"blank environment",
       none,
       [](PrivateStoreSetup s) {
         s.environment = "a b";
         return s;
       },
       {"INVALID_ARGUMENT", "invalid host environment"},
       {}},
      {"non-ASCII environment",
       none,
       [](PrivateStoreSetup s) {
         // The escaped letter becomes two bytes in UTF-8, both outside ASCII.
         s.environment = "prod\u00e9";
         return s;
       },
       {"INVALID_ARGUMENT", "invalid host environment"},
       {}},
      {"no core",
       none,
       [&](PrivateStoreSetup s) {
         // With no entries left behind, this case shows that the core is tried before any
         // directory is created.
         s.core_package = missing_core();
         return s;
       },
       {"AI_CORE", "Private core missing or fixed pairing rejected"},
       {}},
      {"linked directory",
       [](const std::filesystem::path& data) {
         // The link's target lies inside the data directory too, so anything made through the link
         // would appear below "real" in the listing.
         std::filesystem::create_directory(data / "real");
         std::filesystem::create_directory_symlink(data / "real", data / "ai-execution");
       },
       same,
       {"AI_HOST", "Private AI directory must not be an alias"},
       {"ai-execution", "real"}},
      {"another user's directory",
       [](const std::filesystem::path& data) {
         std::filesystem::create_directory(data / "ai-execution");
         // Only root may give a directory away, hence the needs_root mark on this case.
         ASSERT_EQ(::chown((data / "ai-execution").c_str(), 65534, 65534), 0);
       },
       same,
       {"AI_HOST", "Private AI directory must not be an alias"},
       {"ai-execution"},
       true},
      {"file in its place",
       [](const std::filesystem::path& data) {
         ASSERT_TRUE(kiv::testing::write_file(data / "ai-execution", "x"));
       },
       same,
       {"AI_HOST", "Private AI directory must not be an alias"},
       {"ai-execution"}},
      {"linked database",
       [](const std::filesystem::path& data) {
         // The directory itself is in order, with mode 0700, so the refusal can only come from the
         // linked database.
         std::filesystem::create_directory(data / "ai-execution");
         ::chmod((data / "ai-execution").c_str(), 0700);
         // The link points to a file that does not exist. Following it would create
         // elsewhere.sqlite, which would then show up in the entries.
         std::filesystem::create_symlink(data / "elsewhere.sqlite",
                                         data / "ai-execution" / "production.sqlite");
       },
       same,
       {"INTERNAL", "cannot open AI request journal"},
       {"ai-execution", "ai-execution/production.sqlite"}},
  };
  std::vector<std::string> skipped;
  for (const auto& c : cases) {
    // A case that cannot run is remembered rather than skipped at once, because GTEST_SKIP leaves
    // the test and the cases after it would not run.
    if (c.needs_root && ::geteuid() != 0) {
      skipped.push_back(c.name);
      continue;
    }
    // Gives this case a new data directory; setup() below must be called after it to name that
    // directory.
    SetUp();
    c.prepare(data_->path());
    AiPrivateStore store;
    auto opened = open_ai_private_store(store, c.change(setup()));
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error(), c.error) << c.name;
    EXPECT_EQ(entries(), c.left) << c.name;
    EXPECT_EQ(store.installation.get(), nullptr) << c.name;
  }
  // Reported as skipped only when every other case passed.
  if (!skipped.empty()) GTEST_SKIP() << "not run without root: " << skipped.front();
}

TEST_F(PrivateStoreIntegration, AWriteWaitsForAnotherProcesssWriteLock) {
  AiPrivateStore store;
  ASSERT_TRUE(open_ai_private_store(store, setup()));
  ExecutionJournal& journal = *store.installation.get()->journal;
  ASSERT_TRUE(journal.begin_dispatch(model_fact("before")));

  // sqlite3 holds the write lock, having written a draft, until told to commit.
  auto holder = PipedChild::spawn({"/usr/bin/sqlite3", db().string()}, testing::tool_env());
  // From here the test and sqlite3 take turns: each batch of commands ends with .print, and its
  // line tells the test that the statements before it have run.
  ASSERT_TRUE(holder);
  // BEGIN IMMEDIATE takes the write lock at once instead of at the first write, and the lock stays
  // until COMMIT or ROLLBACK.
  holder->write(
      "BEGIN IMMEDIATE;\nINSERT INTO ai_pending_drafts VALUES('d1','p','{}');\n.print locked\n");
  ASSERT_EQ(holder->read_line(30s), "locked");
  // The dispatch blocks while the lock is held, so it needs a thread of its own; this thread must
  // stay free to tell the holder to commit.
  auto write = std::async(std::launch::async, [&] {
    const auto start = std::chrono::steady_clock::now();
    auto done = journal.begin_dispatch(model_fact("waiting"));
    return std::pair(done, std::chrono::steady_clock::now() - start);
  });
  // Still waiting while the lock is held.
  EXPECT_EQ(write.wait_for(300ms), std::future_status::timeout);
  holder->write("COMMIT;\n.print committed\n");
  ASSERT_EQ(holder->read_line(30s), "committed");
  auto [done, waited] = write.get();
  EXPECT_TRUE(done) << done.error();
  EXPECT_GE(waited, 300ms);
  // Finishing in under five seconds shows that the write went on after the commit and did not run
  // into the timeout.
  EXPECT_LT(waited, 5s);
  // Ordered by rowid, this shows both facts, the delayed one last.
  EXPECT_EQ(sqlite_cli(db(), "SELECT reference FROM ai_execution_facts ORDER BY rowid;"),
            "before\nwaiting\n");

  // Held past the busy timeout, the write gives up and changes nothing.
  holder->write(
      "BEGIN IMMEDIATE;\nINSERT INTO ai_pending_drafts VALUES('d2','p','{}');\n"
      ".print locked\n");
  ASSERT_EQ(holder->read_line(30s), "locked");
  // In WAL mode readers are not blocked by a writer, so this works while the lock is held.
  const std::string before = sqlite_cli(db(), "SELECT * FROM ai_execution_facts;");
  const auto start = std::chrono::steady_clock::now();
  auto refused = journal.begin_dispatch(model_fact("late"));
  const auto waited_out = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "database is locked");
  // The limit lies 100 ms below five seconds to leave room for timer differences; an immediate
  // refusal would fail here.
  EXPECT_GE(waited_out, 4900ms);
  holder->write("ROLLBACK;\n.print done\n");
  ASSERT_EQ(holder->read_line(30s), "done");
  EXPECT_EQ(sqlite_cli(db(), "SELECT * FROM ai_execution_facts;"), before);
}

TEST_F(PrivateStoreIntegration, AWriterKilledAfterBookingLeavesTheFactForTheNextOpen) {
  {
    // This first opening makes the files and closes them again, so the writer process finds a
    // finished store.
    AiPrivateStore store;
    ASSERT_TRUE(open_ai_private_store(store, setup()));
  }
  auto writer =
      PipedChild::spawn({KIV_JOURNAL_WRITER, db().string(), "killed-ref"}, testing::tool_env());
  ASSERT_TRUE(writer);
  // Waiting for this line ensures that the writer has reported its booking before it is killed.
  ASSERT_EQ(writer->read_line(60s), "booked");
  writer->kill(SIGKILL);
  // Waiting until the process is gone means the next opening does not overlap with it, and the
  // status shows that the signal ended it rather than a normal exit.
  const int status = writer->wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  AiPrivateStore next;
  ASSERT_TRUE(open_ai_private_store(next, setup()));
  auto fact =
      next.installation.get()->journal->read_fact("alice@example.test", "mailbox:1", "killed-ref");
  ASSERT_TRUE(fact);
  // The state must remain dispatched, since nobody recorded how the request ended.
  EXPECT_EQ(fact->state, FactState::dispatched);
  // The booked request is not dispatched again.
  FactRecord again = *fact;
  EXPECT_FALSE(next.installation.get()->journal->begin_dispatch(again));
}

// A journal of a few hundred facts, closed, so that all of it is in the
// database file; then damaged as `damage` says.
std::string journal_file_damaged_by(const std::function<void(const std::filesystem::path&)>& damage,
                                    const std::filesystem::path& db, PrivateStoreSetup setup) {
  {
    AiPrivateStore store;
    // EXPECT is used because ASSERT needs a function returning void; a failure is still reported,
    // and an empty result stops the caller.
    EXPECT_TRUE(open_ai_private_store(store, std::move(setup)));
    std::vector<FactRecord> facts;
    // Enough rows to spread the table over several pages; the damaged-tree case needs at least
    // four leaf pages.
    for (int i = 0; i < 300; ++i) facts.push_back(model_fact("r" + std::to_string(i)));
    EXPECT_TRUE(store.installation.get()->journal->begin_dispatches(std::move(facts)));
  }
  damage(db);
  // Read after the damage, so the caller can later check that neither the opening nor the move
  // changed a byte.
  auto bytes = kiv::testing::read_file(db);
  EXPECT_TRUE(bytes) << bytes.error();
  return bytes ? *bytes : std::string();
}

void overwrite(const std::filesystem::path& file, off_t at, const std::string& bytes) {
  // Opened without truncating or creating, so only the given bytes change and a missing file fails
  // the test.
  const int fd = ::open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

TEST_F(PrivateStoreIntegration, ADamagedJournalIsFoundAtOpenAndCanBeMovedAsideForAFreshOne) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
    const char* reason;  // SQLite's text, as a pattern
  };
  const Case cases[] = {
      {"36 bytes over its header",
       [](const std::filesystem::path& db) { overwrite(db, 0, std::string(36, 'x')); },
       "file is not a database"},
      {"truncated",
       [](const std::filesystem::path& db) {
         // The cut falls inside a page: 40 pages of 4096 bytes are 163840, half of that plus 100
         // is 82020, which is 20 pages and 100 bytes.
         ASSERT_EQ(::truncate(db.c_str(), std::filesystem::file_size(db) / 2 + 100), 0);
       },
       ".+"},
      // The old opening took this one: its own tables and the installation id
      // read fine, only the facts' tree is broken.
      {"opens, damaged tree",
       [](const std::filesystem::path& db) {
         // dbstat is SQLite's table of the pages each table or index uses. OFFSET 3 picks the
         // fourth leaf of the facts table, away from the file header and the schema on page 1.
         const std::string leaf = sqlite_cli(
             db,
             "SELECT pageno FROM dbstat WHERE name='ai_execution_facts' AND pagetype='leaf' "
             "ORDER BY pageno LIMIT 1 OFFSET 3;");
         const long page = std::stol(leaf);
         // Pages are numbered from 1, so page 5 starts at (5 - 1) * 4096 = 16384. The twelve bytes
         // cover the header at the start of that page, which is 8 bytes long on a leaf.
         overwrite(db, (page - 1) * 4096, std::string(12, '\xff'));
       },
       ".*(Tree|Page|page|malformed).*"},
  };
  for (const Case& c : cases) {
    SetUp();
    const std::string damaged = journal_file_damaged_by(c.damage, db(), setup());
    ASSERT_FALSE(damaged.empty()) << c.name;

    AiPrivateStore store;
    auto opened = open_ai_private_store(store, setup());
    ASSERT_FALSE(opened) << c.name;
    // The caller gets the same general error for every kind of damage; the file and SQLite's own
    // reason are kept in store.trouble.
    EXPECT_EQ(opened.error(), (AiError{"INTERNAL", "cannot open AI request journal"})) << c.name;
    auto problem = store.trouble.problem();
    ASSERT_TRUE(problem) << c.name;
    EXPECT_EQ(problem->file, db()) << c.name;
    // regex_match must match the whole reason, so the patterns that look for one word have .* on
    // both sides.
    EXPECT_TRUE(std::regex_match(problem->reason, std::regex(c.reason)))
        << c.name << ": " << problem->reason;
    EXPECT_EQ(store.installation.get(), nullptr) << c.name;
    // A refused journal must leave the drafts closed as well, or the store would be half open.
    EXPECT_FALSE(store.drafts.installed()) << c.name;
    // Nothing was written into the damaged file.
    EXPECT_EQ(kiv::testing::read_file(db()).value_or(""), damaged) << c.name;

    // Runs on the store whose opening just failed and takes no new setup, so the same object must
    // be usable afterwards.
    auto moved = start_fresh_journal(store);
    ASSERT_TRUE(moved) << c.name << ": " << moved.error().message;
    EXPECT_EQ(moved->parent_path(), private_dir()) << c.name;
    // The stamp has eight digits for the date and six for the time, as in the fixed name used by
    // the last test.
    EXPECT_TRUE(std::regex_match(moved->filename().string(),
                                 std::regex(R"(production\.sqlite\.damaged-\d{8}-\d{6})")))
        << c.name << ": " << *moved;
    // The damaged file is kept unchanged under its new name, so its contents remain available for
    // inspection.
    EXPECT_EQ(kiv::testing::read_file(*moved).value_or(""), damaged) << c.name;
    EXPECT_FALSE(store.trouble.problem()) << c.name;
    ASSERT_NE(store.installation.get(), nullptr) << c.name;
    EXPECT_TRUE(store.drafts.installed()) << c.name;
    EXPECT_TRUE(store.installation.get()->journal->begin_dispatch(model_fact())) << c.name;
    // quick_check reads the new file at the old path, which shows that a sound database has taken
    // its place.
    EXPECT_EQ(sqlite_cli(db(), "PRAGMA quick_check;"), "ok\n") << c.name;

    // With the trouble cleared there is nothing to replace, and the call must refuse rather than
    // move a working journal away.
    auto again = start_fresh_journal(store);
    ASSERT_FALSE(again) << c.name;
    EXPECT_EQ(again.error(), (AiError{"INVALID_ARGUMENT", "AI 执行记录正常，无需移开"})) << c.name;
  }
}

TEST_F(PrivateStoreIntegration, ALogLeftWithoutItsDatabaseIsRefusedAndMovedAsideWithIt) {
  std::filesystem::create_directory(private_dir());
  ::chmod(private_dir().c_str(), 0700);
  const std::filesystem::path wal = private_dir() / "production.sqlite-wal";
  // Only the log exists, without a database. The opening must refuse it rather than start a new
  // database beside it, since SQLite looks for a log by the database's name.
  ASSERT_TRUE(kiv::testing::write_file(wal, "frames of a journal moved away"));

  AiPrivateStore store;
  ASSERT_FALSE(open_ai_private_store(store, setup()));
  auto problem = store.trouble.problem();
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->reason, "production.sqlite-wal is left without its database");
  // The listing shows that no database was created next to the log.
  EXPECT_EQ(entries(),
            (std::vector<std::string>{"ai-execution", "ai-execution/production.sqlite-wal"}));

  auto moved = start_fresh_journal(store);
  ASSERT_TRUE(moved) << moved.error().message;
  // The returned path is the name the database would have had. There was none to move, so nothing
  // exists there, and only the log carries that name with its suffix.
  EXPECT_FALSE(std::filesystem::exists(*moved));
  EXPECT_EQ(kiv::testing::read_file(moved->string() + "-wal").value_or(""),
            "frames of a journal moved away");
  ASSERT_NE(store.installation.get(), nullptr);
}

TEST_F(PrivateStoreIntegration, MovingAsideTakesTheCompanionsAndReplacesNothing) {
  std::filesystem::create_directory(private_dir());
  const auto at = [&](const std::string& name) { return private_dir() / name; };
  // Each file holds a text of its own, "now", "now-wal" or "now-shm", so that a mix-up during the
  // move would show.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    ASSERT_TRUE(kiv::testing::write_file(at(std::string("production.sqlite") + suffix),
                                         std::string("now") + suffix));
  }
  // An earlier move in the same second holds the first name.
  const std::string first = "production.sqlite.damaged-20261201-101500";
  // Only the log of the first name is taken, not the name itself. Looking at the database's name
  // alone would find it free and then collide with this log.
  ASSERT_TRUE(kiv::testing::write_file(at(first + "-wal"), "earlier"));
  const auto when = std::chrono::system_clock::from_time_t(1796120100);  // 2026-12-01 10:15:00 UTC

  auto moved = move_journal_aside(private_dir(), "production.sqlite", when);
  ASSERT_TRUE(moved) << moved.error();
  // The number goes after the stamp and before the suffixes, so all three files share one base
  // name and still belong together.
  EXPECT_EQ(*moved, first + "-2");
  EXPECT_EQ(entries(),
            (std::vector<std::string>{
                "ai-execution", "ai-execution/" + first + "-2", "ai-execution/" + first + "-2-shm",
                "ai-execution/" + first + "-2-wal", "ai-execution/" + first + "-wal"}));
  EXPECT_EQ(kiv::testing::read_file(at(first + "-2")).value_or(""), "now");
  EXPECT_EQ(kiv::testing::read_file(at(first + "-2-wal")).value_or(""), "now-wal");
  // The earlier log must keep its contents; a plain rename onto that name would have replaced it
  // without an error.
  EXPECT_EQ(kiv::testing::read_file(at(first + "-wal")).value_or(""), "earlier");
}

}  // namespace
}  // namespace kiv::ai
