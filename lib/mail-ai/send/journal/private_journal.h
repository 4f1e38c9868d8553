// The execution journal on the private AI store's journal connection. One
// plain mutex, the journal lock, is held by every operation from its first
// step to its last; each write is one transaction, rolled back whenever the
// write is refused or fails, so a refusal leaves the file as it was.
//
// The rules that make a request leave at most once:
//   dispatch: a new key is written; a key already there is refused, except
//     a "model" fact answered 401 in "response_received", which the next
//     attempt replaces whole;
//   outcome: only for a dispatched key, with the same identity and no
//     older attempt; a final fact ("completed", "succeeded") keeps all but
//     a new `reconciliation`;
//   reconciliation: only the stored record's `reconciliation` changes, read
//     and written in one transaction;
//   withdrawal: only a "background" claim still dispatched as its claimer
//     wrote it is deleted; no request ever carries such a record.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail-ai/corehost/journal.h"
#include "mail-ai/send/journal/private_db.h"

namespace kiv::ai {

inline constexpr std::string_view kInvalidDispatchIdentity = "invalid dispatch identity";
inline constexpr std::string_view kDispatchMismatch = "request ownership or content mismatch";
inline constexpr std::string_view kAlreadyDispatched =
    "request already dispatched; query its facts, do not replay";
inline constexpr std::string_view kOutcomeBeforeDispatch =
    "cannot record outcome before durable dispatch";
inline constexpr std::string_view kOwnershipChanged = "immutable dispatch ownership changed";
inline constexpr std::string_view kStaleAttempt = "stale dispatch attempt";

class PrivateJournal final : public ExecutionJournal {
 public:
  explicit PrivateJournal(PrivateConnection connection);

  std::expected<void, std::string> begin_dispatch(FactRecord record) override;
  std::expected<void, std::string> record_outcome(FactRecord record) override;
  // In WAL mode the commit skips its sync (SQLite's synchronous NORMAL for
  // that one transaction): the WAL keeps the file whole, and the next
  // synced commit or `settle` flushes this frame with its own. Any other
  // journal mode writes durably.
  std::expected<void, std::string> record_outcome_unsynced(FactRecord record) override;
  // One sync of the WAL when an unsynced write is pending, else nothing.
  std::expected<void, std::string> settle() override;
  std::expected<std::vector<FactRecord>, std::string> list_facts(
      std::string_view principal, std::string_view resource) override;
  std::optional<FactRecord> read_fact(std::string_view principal, std::string_view resource,
                                      std::string_view request_ref) override;
  std::expected<std::optional<FactRecord>, std::string> find_fact(
      std::string_view principal, std::string_view resource, std::string_view request_ref) override;
  // One statement, a key read per reference (the journal's index on
  // principal and reference).
  std::expected<std::vector<FactRecord>, std::string> find_facts_by_reference(
      std::string_view principal, const std::vector<std::string>& references) override;
  std::expected<void, std::string> record_reconciliation(const FactRecord& listed,
                                                         json::Value reconciliation) override;
  // One transaction, one sync, for the whole list.
  std::expected<std::vector<bool>, std::string> begin_dispatches(
      std::vector<FactRecord> records) override;
  std::expected<void, std::string> record_outcomes(std::vector<FactRecord> records) override;
  std::expected<std::size_t, std::string> withdraw_claims(std::vector<FactRecord> records) override;

  // Runs `work(sqlite3*)` on the connection under the journal lock: the
  // installation id, and benchmarks that change a pragma.
  template <class F>
  auto with_connection(F&& work) {
    std::lock_guard lock(mutex_);
    return work(db_.get());
  }

 private:
  enum class Rule { dispatch, outcome };
  enum class Sync { now, later };
  std::expected<void, std::string> write(FactRecord record, Rule rule, Sync sync = Sync::now);
  // The connection's synchronous level for the next transaction; a write
  // that needs its sync fails when the level cannot be set back.
  std::expected<void, std::string> use_sync(Sync sync);
  // After a commit that wrote a frame: a synced one flushed every earlier
  // unsynced one with it.
  void committed(Sync sync) { unsynced_ = sync == Sync::later; }
  // Under the journal lock, inside the caller's transaction: the record
  // written, refused (false, nothing written) or the database's failure.
  std::expected<bool, std::string> write_one(FactRecord record, Rule rule);
  // Under the journal lock, the start of a list's one transaction: the
  // synced level, the statements, BEGIN IMMEDIATE.
  std::expected<void, std::string> begin_list_write();
  // The key's read, the upsert and the delete, prepared once for the
  // connection: a run's claim and watermark run them for every message.
  std::expected<void, std::string> prepare_statements();

  std::mutex mutex_;  // the journal lock
  PrivateConnection db_;
  bool wal_ = false;       // read once: only WAL commits may skip their sync
  bool relaxed_ = false;   // the connection is at synchronous NORMAL
  bool unsynced_ = false;  // an unsynced commit waits for the next sync
  std::optional<PrivateStatement> select_;
  std::optional<PrivateStatement> upsert_;
  std::optional<PrivateStatement> delete_;
};

}  // namespace kiv::ai
