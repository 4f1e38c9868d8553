#include "mail-ai/send/journal/private_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.h"
#include "base/uuid.h"
#include "mail-ai/corehost/connection.h"
#include "mail-ai/send/journal/dispatched_sends.h"
#include "platform/private_dir.h"

namespace kiv::ai {
namespace {

constexpr std::string_view kJournalBatch =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=FULL;"
    "CREATE TABLE IF NOT EXISTS ai_execution_facts(principal TEXT NOT NULL,resource TEXT NOT "
    "NULL,reference TEXT NOT NULL,record TEXT NOT NULL,PRIMARY KEY(principal,resource,reference));"
    "CREATE TABLE IF NOT EXISTS ai_execution_meta(key TEXT PRIMARY KEY,value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS ai_pending_drafts(id TEXT PRIMARY KEY,principal TEXT NOT "
    "NULL,record TEXT NOT NULL);"
    // A send's facts are found by principal and reference, whatever the
    // mailbox.
    "CREATE INDEX IF NOT EXISTS ai_execution_facts_references ON "
    "ai_execution_facts(principal,reference);"
    // The start's settling of interrupted sends reads only these rows.
    "CREATE INDEX IF NOT EXISTS ai_execution_facts_dispatched_sends ON "
    "ai_execution_facts(reference) WHERE " KIV_DISPATCHED_SEND_ROWS ";";
constexpr std::string_view kDraftBatch =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=FULL;"
    "CREATE TABLE IF NOT EXISTS ai_pending_drafts(id TEXT PRIMARY KEY,principal TEXT NOT "
    "NULL,record TEXT NOT NULL);";

// Never resolvable (RFC 2606): the probe makes no model request.
constexpr std::string_view kProbeOrigin = "https://core-probe.invalid";

AiError failure(std::string_view code, std::string_view message) {
  return ai_error_new(code, message);
}
AiError internal(std::string_view message) { return failure("INTERNAL", message); }

bool valid_environment(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A link, anything but a directory, or another user's directory in place of
// the private directory.
bool is_alias(const std::filesystem::path& dir) {
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return false;  // absent or unreadable: made below
  return S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid();
}

// The database and what SQLite adds beside it are made (or tightened to)
// 0600 before SQLite opens them, never through a link; SQLite gives -wal and
// -shm the database file's mode.
std::expected<void, std::string> make_files_private(int dir_fd, const std::string& db_name) {
  for (const std::string& name :
       {db_name, db_name + "-wal", db_name + "-shm", db_name + "-journal"}) {
    if (auto made = platform::make_private_file(dir_fd, name, name == db_name); !made) {
      return made;
    }
  }
  return {};
}

// SQLite's quick check of every page of the file, read before anything is
// written to it: its first findings joined, or the error that stopped it.
std::expected<void, std::string> quick_check(sqlite3* db) {
  constexpr std::size_t kReasonLimit = 400;
  auto stmt = PrivateStatement::prepare(db, "PRAGMA quick_check(4)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::string findings;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    const std::string line = stmt->text(0).value_or("");
    if (line == "ok" && findings.empty()) continue;
    if (!findings.empty()) findings += "; ";
    findings += line;
  }
  if (findings.empty()) return {};
  if (findings.size() > kReasonLimit)
    findings = std::string(text::take_chars(findings, kReasonLimit)) + "…";
  return std::unexpected(std::move(findings));
}

std::expected<PrivateConnection, std::string> open_configured(const std::filesystem::path& file,
                                                              std::string_view batch,
                                                              bool checked) {
  auto db = open_private_database(file);
  if (!db) return std::unexpected(std::move(db.error()));
  if (sqlite3_busy_timeout(db->get(), kPrivateBusyTimeoutMs) != SQLITE_OK) {
    return std::unexpected(sqlite_text(db->get()));
  }
  if (checked) {
    if (auto sound = quick_check(db->get()); !sound) return std::unexpected(sound.error());
  }
  if (auto done = run_batch(db->get(), batch); !done) return std::unexpected(done.error());
  return std::move(*db);
}

// A write-ahead log or rollback journal with content but no database beside
// it is what an interrupted move aside leaves; SQLite would drop it when it
// makes the new file.
std::expected<void, std::string> no_orphan_companion(int dir_fd, const std::string& db_name) {
  struct stat info {};
  if (::fstatat(dir_fd, db_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return {};
  for (const std::string& name : {db_name + "-wal", db_name + "-journal"}) {
    if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && info.st_size > 0) {
      return std::unexpected(name + " is left without its database");
    }
  }
  return {};
}

}  // namespace

std::expected<std::shared_ptr<PrivateJournal>, std::string> open_journal_database(
    const std::filesystem::path& file) {
  auto db = open_configured(file, kJournalBatch, true);
  if (!db) return std::unexpected(std::move(db.error()));
  return std::make_shared<PrivateJournal>(std::move(*db));
}

std::expected<std::string, std::string> load_installation_id(PrivateJournal& journal) {
  return journal.with_connection([](sqlite3* db) -> std::expected<std::string, std::string> {
    const std::string fresh = uuid::v4();
    auto insert = PrivateStatement::prepare(
        db, "INSERT OR IGNORE INTO ai_execution_meta VALUES ('installation_id',?1)");
    if (!insert) return std::unexpected(std::move(insert.error()));
    insert->bind_text(1, fresh);
    if (auto done = insert->step(); !done) return std::unexpected(std::move(done.error()));
    auto select = PrivateStatement::prepare(
        db, "SELECT value FROM ai_execution_meta WHERE key='installation_id'");
    if (!select) return std::unexpected(std::move(select.error()));
    auto row = select->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected("installation id missing");
    auto value = select->text(0);
    if (!value) return std::unexpected("installation id is not text");
    return std::move(*value);
  });
}

std::expected<void, AiError> open_ai_private_store(AiPrivateStore& store, PrivateStoreSetup setup) {
  // 1-2. Arguments, before anything touches the disk or starts a process.
  if (!setup.data_dir.is_absolute()) {
    return std::unexpected(
        failure("INVALID_ARGUMENT", "private AI data directory must be absolute"));
  }
  if (!valid_environment(setup.environment)) {
    return std::unexpected(failure("INVALID_ARGUMENT", "invalid host environment"));
  }

  // 3. The core must start and pair; it is stopped at once.
  CoreHostConfig probe;
  probe.authorization = "byok";
  probe.origin = std::string(kProbeOrigin);
  probe.package = setup.core_package;
  if (!probe_core(std::move(probe))) return std::unexpected(failure("AI_CORE", kCoreProbeFailed));

  // 4-5. The private directory: never a link, another user's or a file.
  const std::filesystem::path dir = setup.data_dir / kPrivateDirName;
  if (is_alias(dir)) return std::unexpected(failure("AI_HOST", kPrivateDirAlias));
  auto dir_fd = platform::open_private_directory(dir, platform::ExistingAccess::Tighten);
  if (!dir_fd) {
    if (dir_fd.error().kind == platform::PrivateDirErrorKind::Os) {
      return std::unexpected(internal("cannot create private AI directory"));
    }
    return std::unexpected(failure("AI_HOST", kPrivateDirAlias));
  }

  // 6. The journal connection, on a file SQLite's quick check finds whole.
  const std::string db_name = setup.environment + ".sqlite";
  const std::filesystem::path file = dir / db_name;
  // What a fresh journal would be opened with, should this file fail.
  PrivateStoreSetup retry = setup;
  const auto unusable = [&](std::string reason, AiError error) {
    store.trouble.keep({file, std::move(reason)}, std::move(retry));
    return std::unexpected(std::move(error));
  };
  const AiError journal_failed = internal("cannot open AI request journal");
  if (auto whole = no_orphan_companion(dir_fd->get(), db_name); !whole) {
    return unusable(std::move(whole.error()), journal_failed);
  }
  // A link or another user's file in its place is refused as the directory
  // is, not offered to be moved aside.
  if (!make_files_private(dir_fd->get(), db_name)) return std::unexpected(journal_failed);
  auto opened = open_journal_database(file);
  if (!opened) return unusable(std::move(opened.error()), journal_failed);
  std::shared_ptr<PrivateJournal> journal = std::move(*opened);

  // 7. The draft connection, installed once the installation id is read,
  // so that an opening that fails on the file leaves nothing behind.
  const AiError drafts_failed = failure("AI_DRAFT_STORAGE", kDraftStorageUnavailable);
  if (store.drafts.installed()) return std::unexpected(drafts_failed);
  auto draft_db = open_configured(file, kDraftBatch, false);
  if (!draft_db) return unusable(std::move(draft_db.error()), drafts_failed);

  // 8. The installation id.
  auto id = load_installation_id(*journal);
  if (!id) return unusable(std::move(id.error()), internal("cannot load AI installation ID"));
  if (!store.drafts.install(std::move(*draft_db))) return std::unexpected(drafts_failed);

  // 9. The record every later user reads.
  if (!store.installation.set({std::move(setup.environment), std::move(*id), std::move(journal),
                               std::move(setup.account_source)})) {
    return std::unexpected(internal("host already installed"));
  }
  store.trouble.clear();
  return {};
}

}  // namespace kiv::ai
