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
#include "mail-ai/journal/host_installation.h"
#include "mail-ai/journal/private_db.h"
#include "mail-ai/journal/private_journal.h"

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

// The AI back end's part that the opening fills.
struct AiPrivateStore {
  DraftStorage drafts;
  HostInstallationCell installation;
};

// Arguments, the core probe, the directory, the two connections and their
// schema, the installation id, then the installation record. The first
// failure ends it; inner texts never reach the caller.
std::expected<void, AiError> open_ai_private_store(AiPrivateStore& store, PrivateStoreSetup setup);

// The journal connection on `file` (busy timeout, write-ahead log, FULL
// synchronous writes, the three tables); errors are SQLite's texts.
std::expected<std::shared_ptr<PrivateJournal>, std::string> open_journal_database(
    const std::filesystem::path& file);

// The id stored first ever; a fresh one is drawn and offered every time.
std::expected<std::string, std::string> load_installation_id(PrivateJournal& journal);

}  // namespace kiv::ai
