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
//     and written in one transaction.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail-ai/corehost/journal.h"
#include "mail-ai/journal/private_db.h"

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
  explicit PrivateJournal(PrivateConnection connection) : db_(std::move(connection)) {}

  std::expected<void, std::string> begin_dispatch(FactRecord record) override;
  std::expected<void, std::string> record_outcome(FactRecord record) override;
  std::expected<std::vector<FactRecord>, std::string> list_facts(
      std::string_view principal, std::string_view resource) override;
  std::optional<FactRecord> read_fact(std::string_view principal, std::string_view resource,
                                      std::string_view request_ref) override;
  std::expected<std::optional<FactRecord>, std::string> find_fact(
      std::string_view principal, std::string_view resource, std::string_view request_ref) override;
  std::expected<void, std::string> record_reconciliation(const FactRecord& listed,
                                                         json::Value reconciliation) override;
  // One transaction, one sync, for the whole list.
  std::expected<std::vector<bool>, std::string> begin_dispatches(
      std::vector<FactRecord> records) override;
  std::expected<void, std::string> record_outcomes(std::vector<FactRecord> records) override;

  // Runs `work(sqlite3*)` on the connection under the journal lock: the
  // installation id, and benchmarks that change a pragma.
  template <class F>
  auto with_connection(F&& work) {
    std::lock_guard lock(mutex_);
    return work(db_.get());
  }

 private:
  enum class Rule { dispatch, outcome };
  std::expected<void, std::string> write(FactRecord record, Rule rule);
  // Under the journal lock, inside the caller's transaction: the record
  // written, refused (false, nothing written) or the database's failure.
  std::expected<bool, std::string> write_one(FactRecord record, Rule rule);

  std::mutex mutex_;  // the journal lock
  PrivateConnection db_;
};

}  // namespace kiv::ai
