/*
 * Compares the server's UIDVALIDITY with the stored one and, on a real change, runs a fixed list
 * of SQL steps before storing the new value. The lookup, the deletions and the final update share
 * one transaction, and every failure returns before the commit.
 */
#include "mail-core/store/folder_reset.h"

#include <utility>

#include "mail-core/store/pending_ops.h"

namespace kiv::store {

Result<bool> reset_folder_on_uidvalidity(const MailStore& store, std::string_view folder_id,
                                         std::uint32_t uid_validity) {
  if (uid_validity == 0) return std::unexpected(MailError::protocol("Mailbox version unavailable"));
  auto tx = Transaction::begin(store, "BEGIN DEFERRED");
  if (!tx) return std::unexpected(std::move(tx.error()));

  auto read = prepare(store, "SELECT uid_validity FROM folders WHERE id=?1");
  if (!read) return std::unexpected(std::move(read.error()));
  read->bind_text(1, folder_id);
  auto stored = first_row(*read, [](Statement& row) { return row.u32(0); });
  if (!stored) return std::unexpected(std::move(stored.error()));
  // Stopping at an unknown folder matters because the UPDATE below would match no row and still
  // succeed.
  if (!*stored) return std::unexpected(MailError::storage("Query returned no rows"));

  // A stored 0 counts as nothing recorded yet: 0 then 7 only records 7, 7 then 7 changes nothing,
  // 7 then 9 empties the cache.
  const bool reset = **stored != 0 && **stored != uid_validity;
  if (reset) {
    struct Step {
      std::string_view sql;
      // True for the one statement that has a ?2; the others take the folder id alone. Pending
      // operations of other kinds stay queued.
      bool with_kind;
    };
    // The full-text rows go while the map rows that name them still exist;
    // deleting the messages takes every row that refers to them by cascade.
    constexpr Step kSteps[] = {
        {"DELETE FROM fts WHERE rowid IN (SELECT i.fts_rowid FROM fts_index i JOIN messages m "
         "ON m.id=i.message_pk WHERE m.folder_id=?1)",
         false},
        {"DELETE FROM messages WHERE folder_id=?1", false},
        {"DELETE FROM pending_ops WHERE folder_id=?1 AND kind=?2", true},
        {"UPDATE folders SET last_seen_uid=0,unread_count=0,total_count=0 WHERE id=?1", false},
    };
    for (const auto& step : kSteps) {
      auto stmt = prepare(store, step.sql);
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      stmt->bind_text(1, folder_id);
      if (step.with_kind) stmt->bind_text(2, kSetFlagsOpKind);
      if (auto ran = stmt->run(); !ran) return std::unexpected(std::move(ran.error()));
    }
  }

  // Runs without a reset too, which is how a first value gets stored. After a reset it commits
  // together with the deletions.
  auto record = prepare(store, "UPDATE folders SET uid_validity=?2 WHERE id=?1");
  if (!record) return std::unexpected(std::move(record.error()));
  record->bind_text(1, folder_id).bind_int(2, uid_validity);
  if (auto ran = record->run(); !ran) return std::unexpected(std::move(ran.error()));
  if (auto done = tx->commit(); !done) return std::unexpected(std::move(done.error()));
  return reset;
}

}  // namespace kiv::store
