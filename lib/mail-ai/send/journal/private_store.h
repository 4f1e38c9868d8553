// The private AI store: "ai-execution/<environment>.sqlite" beside the mail
// store's database, holding the execution journal, the installation id and
// the assistant's pending drafts. Opened once at start-up; the directory
// is the user's alone (0700) and the database files 0600, since drafts hold
// mail.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mail-ai/ai_error.h"
#include "mail-ai/send/journal/host_installation.h"
#include "mail-ai/send/journal/journal_problem.h"
#include "mail-ai/send/journal/private_db.h"
#include "mail-ai/send/journal/private_journal.h"

namespace kiv::ai {

inline constexpr std::string_view kPrivateDirName = "ai-execution";
inline constexpr std::string_view kCoreProbeFailed =
    "Private core missing or fixed pairing rejected";
inline constexpr std::string_view kPrivateDirAlias = "Private AI directory must not be an alias";
inline constexpr std::string_view kDraftStorageUnavailable = "Cannot open durable draft storage";

// The draft connection behind the "draft storage lock"; empty until the
// store is opened.
class DraftStorage {
 public:
  // false when a connection is already installed (the new one is closed).
  bool install(PrivateConnection connection) {
    std::lock_guard lock(mutex_);
    if (connection_) return false;
    connection_ = std::move(connection);
    return true;
  }
  bool installed() {
    std::lock_guard lock(mutex_);
    return connection_ != nullptr;
  }
  // Runs `work(sqlite3*)` under the lock; the pointer is null while empty.
  template <class F>
  auto with_connection(F&& work) {
    std::lock_guard lock(mutex_);
    return work(connection_.get());
  }

 private:
  std::mutex mutex_;
  PrivateConnection connection_;
};

// Why the journal file could not be used, and the setup a fresh journal is
// opened with: kept by an opening that failed on the file, dropped by one
// that succeeds.
class JournalTrouble {
 public:
  void keep(JournalProblem problem, PrivateStoreSetup setup) {
    std::lock_guard lock(mutex_);
    problem_ = std::move(problem);
    setup_ = std::move(setup);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    problem_.reset();
    setup_.reset();
  }
  std::optional<JournalProblem> problem() const {
    std::lock_guard lock(mutex_);
    return problem_;
  }
  std::optional<PrivateStoreSetup> setup() const {
    std::lock_guard lock(mutex_);
    return setup_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<JournalProblem> problem_;
  std::optional<PrivateStoreSetup> setup_;
};

// The AI back end's part that the opening fills.
struct AiPrivateStore {
  DraftStorage drafts;
  HostInstallationCell installation;
  JournalTrouble trouble;
  // One fresh start of the journal at a time.
  std::mutex fresh_start;
};

// Arguments, the core probe, the directory, the two connections and their
// schema, the installation id, then the installation record. The first
// failure ends it; inner texts never reach the caller. A failure on the
// journal file itself (it does not open, SQLite's quick check finds it
// damaged, its tables or installation id cannot be read) is also kept in
// `store.trouble` with the file and SQLite's text; nothing is installed
// then, so a fresh journal can be opened later.
std::expected<void, AiError> open_ai_private_store(AiPrivateStore& store, PrivateStoreSetup setup);

// The journal connection on `file` (busy timeout, SQLite's quick check of
// the whole file, write-ahead log, FULL synchronous writes, the three
// tables); errors are SQLite's texts.
std::expected<std::shared_ptr<PrivateJournal>, std::string> open_journal_database(
    const std::filesystem::path& file);

// The id stored first ever; a fresh one is drawn and offered every time.
std::expected<std::string, std::string> load_installation_id(PrivateJournal& journal);

}  // namespace kiv::ai
