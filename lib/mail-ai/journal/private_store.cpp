/*
 * Brings up the private AI store in one straight pass, each step relying on the ones before it.
 * Two SQLite connections are opened on the same database file, one for the journal and one for
 * drafts, and both go through `open_configured`, which gives them the same settings and differs
 * only in the batch it runs. File modes are settled before SQLite sees the path, and the
 * installation id is read through the journal connection, so that one must be open first. The
 * installation record is set last, once nothing else can fail.
 */
#include "mail-ai/journal/private_store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/uuid.h"
#include "mail-ai/corehost/connection.h"
#include "platform/private_dir.h"

namespace kiv::ai {
namespace {

// `IF NOT EXISTS` lets the batch run at every start, on a new file or an old one. It also means
// that a changed column list here does not alter a table already on disk. The three-part primary
// key allows one journal record per principal, resource and reference.
constexpr std::string_view kJournalBatch =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=FULL;"
    "CREATE TABLE IF NOT EXISTS ai_execution_facts(principal TEXT NOT NULL,resource TEXT NOT "
    "NULL,reference TEXT NOT NULL,record TEXT NOT NULL,PRIMARY KEY(principal,resource,reference));"
    "CREATE TABLE IF NOT EXISTS ai_execution_meta(key TEXT PRIMARY KEY,value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS ai_pending_drafts(id TEXT PRIMARY KEY,principal TEXT NOT "
    "NULL,record TEXT NOT NULL);";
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

// The name becomes part of a file name, so only ASCII letters, digits, '-' and '_' pass: "test-1"
// gives "test-1.sqlite", while "../x" is refused for its dots and slash.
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
  // `lstat` describes a link itself; `stat` would describe its target and let a linked directory
  // pass.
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

std::expected<PrivateConnection, std::string> open_configured(const std::filesystem::path& file,
                                                              std::string_view batch) {
  auto db = open_private_database(file);
  if (!db) return std::unexpected(std::move(db.error()));
  // Set before the batch, which needs locks for the journal mode and the tables. A lock held by
  // another connection is then waited for, up to the timeout, instead of failing the opening at
  // once.
  if (sqlite3_busy_timeout(db->get(), kPrivateBusyTimeoutMs) != SQLITE_OK) {
    return std::unexpected(sqlite_text(db->get()));
  }
  if (auto done = run_batch(db->get(), batch); !done) return std::unexpected(done.error());
  return std::move(*db);
}

}  // namespace

std::expected<std::shared_ptr<PrivateJournal>, std::string> open_journal_database(
    const std::filesystem::path& file) {
  auto db = open_configured(file, kJournalBatch);
  if (!db) return std::unexpected(std::move(db.error()));
  return std::make_shared<PrivateJournal>(std::move(*db));
}

// Insert-then-read settles the id without a separate check. If A is stored and this call draws B,
// the primary key makes the insert a no-op and the select returns A. Both statements run under one
// hold of the journal lock.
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
  // Probing before any disk work means that a core that cannot start leaves no directory or
  // database behind.
  if (!probe_core(std::move(probe))) return std::unexpected(failure("AI_CORE", kCoreProbeFailed));

  // 4-5. The private directory: never a link, another user's or a file.
  const std::filesystem::path dir = setup.data_dir / kPrivateDirName;
  if (is_alias(dir)) return std::unexpected(failure("AI_HOST", kPrivateDirAlias));
  auto dir_fd = platform::open_private_directory(dir, platform::ExistingAccess::Tighten);
  if (!dir_fd) {
    // Only an operating system failure counts as internal; every other refusal of the directory is
    // reported with the same alias text as the check above.
    if (dir_fd.error().kind == platform::PrivateDirErrorKind::Os) {
      return std::unexpected(internal("cannot create private AI directory"));
    }
    return std::unexpected(failure("AI_HOST", kPrivateDirAlias));
  }

  // 6. The journal connection.
  const std::string db_name = setup.environment + ".sqlite";
  if (!make_files_private(dir_fd->get(), db_name)) {
    return std::unexpected(internal("cannot open AI request journal"));
  }
  const std::filesystem::path file = dir / db_name;
  auto opened = open_journal_database(file);
  if (!opened) return std::unexpected(internal("cannot open AI request journal"));
  std::shared_ptr<PrivateJournal> journal = std::move(*opened);

  // 7. The draft connection, installed once.
  auto draft_db = open_configured(file, kDraftBatch);
  // `install` is reached only when the opening worked. It also refuses a second connection, so
  // opening the same store twice ends here, with the same error as a failed opening.
  if (!draft_db || !store.drafts.install(std::move(*draft_db))) {
    return std::unexpected(failure("AI_DRAFT_STORAGE", kDraftStorageUnavailable));
  }

  // 8. The installation id.
  auto id = load_installation_id(*journal);
  if (!id) return std::unexpected(internal("cannot load AI installation ID"));

  // 9. The record every later user reads.
  if (!store.installation.set({std::move(setup.environment), std::move(*id), std::move(journal),
                               std::move(setup.account_source)})) {
    return std::unexpected(internal("host already installed"));
  }
  return {};
}

}  // namespace kiv::ai
