/*
 * Moves checkpoint copying off the connection that commits. A commit hook on that connection
 * compares the log's size with a threshold and raises a flag under a mutex; a worker thread wakes
 * on the flag and checkpoints through its own connection, with the lock released. Stopping raises
 * a second flag and joins the worker, which closes its connection on the way out. The hook's scope
 * holds a plain pointer to the checkpointer, so the checkpointer must outlive it.
 */
#include "mail-core/store/wal_checkpointer.h"

#include <sqlite3.h>

#include <algorithm>

namespace kiv::store {
namespace {

// The commit checkpoints by itself once the log is this many times the
// checkpointer's length.
constexpr std::int64_t kInlineFactor = 4;

}  // namespace

Result<std::unique_ptr<WalCheckpointer>> WalCheckpointer::start(const std::string& path,
                                                                std::int64_t pages) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // The message lives in the handle, so it is read before the close. SQLite leaves the handle
    // null when it cannot allocate one, and then only the code is left.
    MailError error = db ? mail_error_from_sqlite(db) : mail_error_from_sqlite_code(rc);
    sqlite3_close(db);
    return std::unexpected(std::move(error));
  }
  // A connection finds the log only when it first reads; a checkpoint
  // before that copies nothing.
  if (sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr) != SQLITE_OK) {
    MailError error = mail_error_from_sqlite(db);
    sqlite3_close(db);
    return std::unexpected(std::move(error));
  }
  return std::unique_ptr<WalCheckpointer>(
      new WalCheckpointer(db, std::max<std::int64_t>(1, pages)));
}

// `thread_` is declared last, so the mutex and flags exist before `run` can touch them.
WalCheckpointer::WalCheckpointer(sqlite3* db, std::int64_t pages)
    : db_(db), pages_(pages), thread_([this] { run(); }) {}

WalCheckpointer::~WalCheckpointer() { stop(); }

void WalCheckpointer::request() {
  {
    std::lock_guard held(mutex_);
    if (stopping_) return;
    wanted_ = true;
  }
  wake_.notify_one();
}

void WalCheckpointer::stop() {
  {
    std::lock_guard held(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t WalCheckpointer::finished() const {
  std::lock_guard held(mutex_);
  return finished_;
}

void WalCheckpointer::run() {
  for (;;) {
    {
      std::unique_lock held(mutex_);
      wake_.wait(held, [this] { return wanted_ || stopping_; });
      if (stopping_) break;
      // Cleared before the checkpoint starts, so a request made while it runs stays set and causes
      // another round.
      wanted_ = false;
    }
    // Busy (the writer checkpoints by itself just now) or failed: the next
    // long commit asks again.
    (void)sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    std::lock_guard held(mutex_);
    ++finished_;
  }
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

ScopedCheckpoints::ScopedCheckpoints(const MailStore& store, WalCheckpointer* checkpointer,
                                     std::int64_t pages)
    : store_(store), checkpointer_(checkpointer), pages_(std::max<std::int64_t>(1, pages)) {
  auto now = prepare(store, "PRAGMA wal_autocheckpoint");
  if (!now) return;
  auto value = first_row(*now, [](Statement& r) { return r.integer(0); });
  if (!value || !*value) return;
  restore_ = **value;
  // SQLite's automatic checkpoint is itself a log hook, so this replaces it; the old setting had
  // to be read first.
  sqlite3_wal_hook(store.db(), &ScopedCheckpoints::on_commit, this);
}

ScopedCheckpoints::~ScopedCheckpoints() {
  if (restore_ >= 0) sqlite3_wal_autocheckpoint(store_.db(), static_cast<int>(restore_));
}

int ScopedCheckpoints::on_commit(void* self, sqlite3* db, const char* name, int pages) {
  auto* scope = static_cast<ScopedCheckpoints*>(self);
  const std::int64_t wanted = scope->checkpointer_ ? scope->checkpointer_->pages() : scope->pages_;
  if (pages < wanted) return SQLITE_OK;
  // With 16384 pages, logs of 16384 to 65535 pages go to the thread, and from 65536 the commit
  // copies.
  if (scope->checkpointer_ && pages < kInlineFactor * wanted) {
    scope->checkpointer_->request();
    return SQLITE_OK;
  }
  // As SQLite's own automatic checkpoint: passive, and its failure is not
  // the commit's.
  (void)sqlite3_wal_checkpoint(db, name);
  return SQLITE_OK;
}

}  // namespace kiv::store
