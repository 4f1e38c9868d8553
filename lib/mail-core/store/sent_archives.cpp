/*
 * Tracks a sent message's archive row through its states with single statements, and turns a
 * server-confirmed move into local changes. A row starts as "sending"; a caller reads its state,
 * claims the row by handing that state back, then records the outcome or deletes the row. Inserts,
 * claims and state changes all stamp updated_at, which orders the listing and decides when a
 * stalled row can be claimed again. Confirming a move touches none of these rows: it works on
 * messages, their folders and the queued operations, inside its own transaction.
 */
#include "mail-core/store/sent_archives.h"

#include <sqlite3.h>

#include <utility>

#include "mail-core/store/flags.h"
#include "mail-core/store/pending_ops.h"

namespace kiv::store {
namespace {

// Reads by position, so the order must stay that of the SELECT in store_list_sent_archives and of
// the fields of SentArchiveRow.
SentArchiveRow map_sent_archive_row(Statement& row) {
  return {row.text(0), row.text(1), row.text(2), row.text(3), row.text(4)};
}

}  // namespace

// The stamp starts the 300 seconds during which a "sending" row cannot be claimed.
Result<void> store_insert_sent_archive(const MailStore& store, std::string_view id,
                                       std::string_view account_id, std::string_view raw) {
  auto stmt = prepare(store,
                      "INSERT INTO sent_archives(id,account_id,raw,state,updated_at) "
                      "VALUES(?1,?2,?3,'sending',unixepoch())");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, id).bind_text(2, account_id).bind_text(3, raw);
  return stmt->run();
}

Result<std::vector<SentArchiveRow>> store_list_sent_archives(const MailStore& store,
                                                             std::string_view account_id) {
  auto stmt = prepare(store,
                      "SELECT id,account_id,raw,folder_path,state FROM sent_archives "
                      "WHERE account_id=?1 ORDER BY updated_at,id");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, account_id);
  return collect_rows(*stmt, map_sent_archive_row);
}

Result<std::optional<std::string>> store_get_sent_archive_state(const MailStore& store,
                                                                std::string_view id) {
  auto stmt = prepare(store, "SELECT state FROM sent_archives WHERE id=?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, id);
  return first_row(*stmt, [](Statement& row) { return row.text(0); });
}

// The state in the WHERE clause settles races: of two callers that both read "pending", the second
// finds "checking_pending" and changes nothing. Taking over a stalled "checking_pending" leaves
// the state as it was, so there the fresh updated_at keeps the second caller out. A "sending" row
// stamped at 1000 is refused at 1300 and claimed at 1301, becoming "checking_uncertain".
Result<bool> store_claim_sent_archive(const MailStore& store, std::string_view id,
                                      std::string_view read_state) {
  auto stmt =
      prepare(store,
              "UPDATE sent_archives SET state=CASE WHEN state IN ('pending','checking_pending') "
              "THEN 'checking_pending' ELSE 'checking_uncertain' END,updated_at=unixepoch() "
              "WHERE id=?1 AND state=?2 AND (state IN ('pending','uncertain') OR "
              "(state IN ('checking_pending','checking_uncertain','appending','sending') "
              "AND updated_at < unixepoch()-300))");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, id).bind_text(2, read_state);
  if (auto ran = stmt->run(); !ran) return std::unexpected(std::move(ran.error()));
  // The count belongs to the connection's latest finished write, so no other statement may run on
  // it between the UPDATE and this line. Zero means the row is gone, changed state or is still
  // held.
  return sqlite3_changes(store.db()) == 1;
}

// Unlike the claim, this does not compare the stored state, so the last writer wins. The new stamp
// also moves the row to the end of the listing.
Result<void> store_set_sent_archive_state(const MailStore& store, std::string_view id,
                                          std::string_view state, std::string_view folder_path) {
  auto stmt = prepare(store,
                      "UPDATE sent_archives SET state=?2, folder_path=CASE WHEN ?3='' "
                      "THEN folder_path ELSE ?3 END,updated_at=unixepoch() WHERE id=?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, id).bind_text(2, state).bind_text(3, folder_path);
  return stmt->run();
}

Result<void> store_delete_sent_archive(const MailStore& store, std::string_view id) {
  return run_with_text(store, "DELETE FROM sent_archives WHERE id=?1", id);
}

Result<SentArchiveCounts> store_count_sent_archives(const MailStore& store,
                                                    std::string_view account_id) {
  // A CASE without ELSE yields NULL, which count() skips, so each row lands in one of the two
  // columns: "pending", "sending" and "appending" give 1 and 2.
  auto stmt = prepare(store,
                      "SELECT count(CASE WHEN state IN ('pending','checking_pending') THEN 1 END),"
                      "count(CASE WHEN state NOT IN ('pending','checking_pending') THEN 1 END) "
                      "FROM sent_archives WHERE account_id=?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, account_id);
  auto counts = first_row(*stmt, [](Statement& row) {
    return SentArchiveCounts{row.integer_in<std::uint32_t>(0), row.integer_in<std::uint32_t>(1)};
  });
  if (!counts) return std::unexpected(std::move(counts.error()));
  return counts->value_or(SentArchiveCounts{});
}

Result<void> store_confirm_message_move(const MailStore& store, const MoveSource& source,
                                        const std::vector<std::string>& message_ids) {
  auto tx = Transaction::begin(store);
  if (!tx) return std::unexpected(std::move(tx.error()));

  auto where = prepare(store,
                       "SELECT m.folder_id,f.uid_validity "
                       "FROM messages m JOIN folders f ON f.id=m.folder_id WHERE m.id=?1");
  if (!where) return std::unexpected(std::move(where.error()));
  // The upsert lets a message be confirmed again, or be listed twice, with the later confirmation
  // replacing the earlier one.
  auto confirm =
      prepare(store,
              "INSERT INTO confirmed_message_moves(message_pk,uid_validity,confirmed_at) "
              "VALUES(?1,?2,unixepoch()) ON CONFLICT(message_pk) DO UPDATE SET "
              "uid_validity=excluded.uid_validity,confirmed_at=excluded.confirmed_at");
  if (!confirm) return std::unexpected(std::move(confirm.error()));
  // Queued flag changes are found through the message's current account, folder and uid, so this
  // has to run while the local row still sits in the source folder.
  auto drop_queued = prepare(store,
                             "DELETE FROM pending_ops WHERE kind=?2 AND EXISTS(SELECT 1 FROM "
                             "messages m WHERE m.id=?1 AND m.account_id=pending_ops.account_id "
                             "AND m.folder_id=pending_ops.folder_id AND m.uid=pending_ops.uid)");
  if (!drop_queued) return std::unexpected(std::move(drop_queued.error()));

  // The statements are prepared once and reset for each message, as SQLite refuses new bindings on
  // one that is still mid-run. Any early return skips the commit below, so messages already
  // handled are not kept either.
  for (const auto& id : message_ids) {
    where->reset().bind_text(1, id);
    auto place = first_row(*where, [](Statement& row) {
      return std::pair{row.text(0), row.integer(1)};
    });
    if (!place) return std::unexpected(std::move(place.error()));
    // UIDs hold only within one uid_validity, so a changed value means the row may no longer be
    // the message that was moved. Zero is refused separately, since a stored 0 would otherwise
    // match a caller's 0.
    if (!*place || (*place)->first != source.folder_id ||
        (*place)->second != static_cast<std::int64_t>(source.uid_validity) ||
        source.uid_validity == 0) {
      return std::unexpected(MailError::protocol("Moved mailbox identity changed"));
    }

    auto flags = store_get_message_flags(store, id);
    if (!flags) return std::unexpected(std::move(flags.error()));
    if (!*flags) return std::unexpected(MailError::not_found("Moved message absent"));

    confirm->reset().bind_text(1, id).bind_int(2, source.uid_validity);
    if (auto ran = confirm->run(); !ran) return ran;

    // Starts from the stored flags so that only the deleted mark changes.
    mail::MessageFlags gone = **flags;
    gone.deleted = true;
    if (auto set = store_set_message_flags(store, id, gone); !set) return set;

    drop_queued->reset().bind_text(1, id).bind_text(2, kSetFlagsOpKind);
    if (auto ran = drop_queued->run(); !ran) return ran;
  }
  return tx->commit();
}

}  // namespace kiv::store
