/*
 * Keeps queued message changes as rows of pending_ops, keyed by an operation id but matched to a
 * message by account, folder and uid. A change enters through the queue call, which swaps out its
 * predecessor with a delete and an insert, and is later read back by account. It leaves either by
 * plain deletion or by the resolving call, which also updates the local message. Only the
 * resolving call opens a transaction itself.
 */
#include "mail-core/store/pending_ops.h"

#include <utility>

#include "base/json.h"
#include "mail-core/store/flags.h"
#include "mail-core/store/ids.h"

namespace kiv::store {

// An absent hash is written as an explicit null, so the member is present either way.
std::string serialize_pending_flags(const PendingFlags& p) {
  json::Value v = json::Value::object();
  v["uidValidity"] = p.uid_validity;
  v["flags"] = mail::message_flags_to_json(p.flags);
  v["rawSha256"] = p.raw_sha256 ? json::Value(*p.raw_sha256) : json::Value(nullptr);
  return json::write_ordered(v);
}

Result<void> store_queue_pending_op(const MailStore& store, std::string_view account_id,
                                    std::string_view folder_id, std::uint32_t uid,
                                    std::string_view kind, std::string_view payload) {
  // The match includes the kind, so operations of other kinds for the same message stay. Queuing
  // flags twice for uid 7 leaves one row, holding the second payload.
  auto old = prepare(store,
                     "DELETE FROM pending_ops WHERE account_id=?1 AND folder_id=?2 AND uid=?3 "
                     "AND kind=?4");
  if (!old) return std::unexpected(std::move(old.error()));
  old->bind_text(1, account_id).bind_text(2, folder_id).bind_int(3, uid).bind_text(4, kind);
  if (auto ran = old->run(); !ran) return ran;

  auto insert = prepare(store,
                        "INSERT INTO pending_ops (id,account_id,kind,uid,folder_id,payload) "
                        "VALUES (?1,?2,?3,?4,?5,?6)");
  if (!insert) return std::unexpected(std::move(insert.error()));
  // The row names neither retries nor created_at, so a replacement starts again at 0 retries with
  // a fresh creation time instead of inheriting the old ones.
  insert->bind_text(1, new_time_based_id())
      .bind_text(2, account_id)
      .bind_text(3, kind)
      .bind_int(4, uid)
      .bind_text(5, folder_id)
      .bind_text(6, payload);
  return insert->run();
}

Result<std::vector<PendingOp>> store_list_pending_ops(const MailStore& store,
                                                      std::string_view account_id) {
  auto stmt = prepare(store,
                      "SELECT id, account_id, kind, uid, folder_id, payload, retries "
                      "FROM pending_ops WHERE account_id=?1 ORDER BY created_at");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, account_id);
  // The indexes follow the SELECT's column order, so the two must change together. Only payload
  // may be NULL in the table.
  return collect_rows(*stmt, [](Statement& row) {
    PendingOp op;
    op.id = row.text(0);
    op.account_id = row.text(1);
    op.kind = row.text(2);
    op.uid = row.u32(3);
    op.folder_id = row.text(4);
    op.payload = row.optional_text(5);
    op.retries = row.u32(6);
    return op;
  });
}

Result<bool> store_pending_op_exists(const MailStore& store, std::string_view op_id) {
  auto stmt = prepare(store, "SELECT EXISTS(SELECT 1 FROM pending_ops WHERE id=?1)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, op_id);
  auto exists = first_row(*stmt, [](Statement& row) { return row.flag(0); });
  if (!exists) return std::unexpected(std::move(exists.error()));
  return exists->value_or(false);
}

Result<void> store_delete_pending_op(const MailStore& store, std::string_view op_id) {
  return run_with_text(store, "DELETE FROM pending_ops WHERE id=?1", op_id);
}

Result<void> store_resolve_pending_flag_op(const MailStore& store, std::string_view op_id) {
  auto tx = Transaction::begin(store);
  if (!tx) return std::unexpected(std::move(tx.error()));

  // The lookup joins through the queued row, so it must run before that row is deleted. Account,
  // folder and uid are unique together in messages, so at most one message matches.
  auto find = prepare(store,
                      "SELECT m.id FROM messages m JOIN pending_ops p ON p.account_id=m.account_id "
                      "AND p.folder_id=m.folder_id AND p.uid=m.uid WHERE p.id=?1 AND p.kind=?2");
  if (!find) return std::unexpected(std::move(find.error()));
  find->bind_text(1, op_id).bind_text(2, kSetFlagsOpKind);
  auto message = first_row(*find, [](Statement& row) { return row.text(0); });
  if (!message) return std::unexpected(std::move(message.error()));

  if (*message) {
    auto flags = store_get_message_flags(store, **message);
    if (!flags) return std::unexpected(std::move(flags.error()));
    if (!*flags) return std::unexpected(MailError::storage("missing flags"));
    // Starts from the stored flags, not the operation's payload: a seen, unflagged message stays
    // seen and unflagged and only gains deleted.
    mail::MessageFlags gone = **flags;
    gone.deleted = true;
    if (auto set = store_set_message_flags(store, **message, gone); !set) return set;
  }
  if (auto dropped = store_delete_pending_op(store, op_id); !dropped) return dropped;
  return tx->commit();
}

}  // namespace kiv::store
