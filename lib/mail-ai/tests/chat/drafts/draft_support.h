// What the pending-draft tests share: a private store on a real SQLite file
// (journal and draft connections, as the start-up opens them, without the
// core probe), its installation, and draft fields to save.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mail-ai/chat/drafts/pending_store.h"
#include "mail-ai/send/journal/private_db.h"
#include "mail-ai/settings/execution_registry.h"
#include "mail-ai/tests/send/journal/journal_support.h"

namespace kiv::ai::testing {

inline constexpr std::string_view kTestInstallationId = "0b1f6c2e-3d4a-4b5c-8d6e-7f8091a2b3c4";
inline constexpr std::string_view kLocalPrincipal = "local:0b1f6c2e-3d4a-4b5c-8d6e-7f8091a2b3c4";

// The mailboxes AI may use, changeable by the test; or a failure.
class MailboxList final : public AiMailboxSource {
 public:
  std::expected<std::vector<std::string>, std::string> list_ai_mailboxes() const override {
    std::lock_guard lock(mutex_);
    if (failing_) return std::unexpected(std::string("accounts unreadable: secret detail"));
    return ids_;
  }
  void set(std::vector<std::string> ids) {
    std::lock_guard lock(mutex_);
    ids_ = std::move(ids);
  }
  void fail() {
    std::lock_guard lock(mutex_);
    failing_ = true;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> ids_;
  bool failing_ = false;
};

inline DraftFields draft_fields(std::string account = "acc-1", std::uint64_t created = 100) {
  return {.inReplyTo = "m-1",
          .to = "alice@example.test",
          .subject = "Re: 报告",
          .body = "Thanks.\n\nAlice:\nhello",
          .quoted = "Alice:\nhello",
          .accountId = std::move(account),
          .createdAt = created,
          .locked_to = "alice@example.test"};
}

// The private store's file with its journal, and the draft connection
// opened the way the start-up opens it.
struct DraftFile {
  JournalFile journal = JournalFile::create();

  PrivateConnection open_draft_connection() const {
    auto db = open_private_database(journal.file);
    EXPECT_TRUE(db) << db.error();
    if (!db) return nullptr;
    auto ready = run_batch(db->get(),
                           "PRAGMA journal_mode=WAL;CREATE TABLE IF NOT EXISTS ai_pending_drafts("
                           "id TEXT PRIMARY KEY,principal TEXT NOT NULL,record TEXT NOT NULL);");
    EXPECT_TRUE(ready) << ready.error();
    return std::move(*db);
  }

  std::string sql(const std::string& command) const { return sqlite_cli(journal.file, command); }
};

// A back end's execution state over a private store that is open (or not).
struct DraftBackEnd {
  std::shared_ptr<AiPrivateStore> store = std::make_shared<AiPrivateStore>();
  std::shared_ptr<ExecutionRuntime> runtime = std::make_shared<ExecutionRuntime>(nullptr, store);
  std::shared_ptr<MailboxList> mailboxes = std::make_shared<MailboxList>();
  std::shared_ptr<PendingDraftStore> drafts =
      std::make_shared<PendingDraftStore>(std::shared_ptr<DraftStorage>(store, &store->drafts));

  void install(const DraftFile& file) {
    ASSERT_TRUE(store->drafts.install(file.open_draft_connection()));
    install_host(file.journal.journal);
  }
  void install_host(std::shared_ptr<ExecutionJournal> journal) {
    ASSERT_TRUE(store->installation.set(
        {"production", std::string(kTestInstallationId), std::move(journal), mailboxes}));
  }
};

}  // namespace kiv::ai::testing
