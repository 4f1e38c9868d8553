#include "mail-core/store/flag_refresh_mark.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace kiv::store {
namespace {

// Each trigger writes only when the folder has a mark, so the writes of a
// refresh that runs without one cost a lookup in this small table. No
// foreign key: the folders' delete trigger removes a mark with its folder
// whether or not the connection enforces keys. A new message is seen by its
// rowid instead of a trigger (an insert trigger made storing mail half as
// slow again): the mark keeps the messages' highest rowid of its time, a
// new row takes a higher one, so the folder's rows above it are what was
// stored since (a range of the table, not a walk of the folder). A freed
// rowid at the top is handed out again, so the delete trigger lowers every
// mark to the highest rowid left, as the search bound's mark is kept. Only
// the delete of the top row can leave a mark above every rowid, but that row
// may be above the mark itself (the rows up to the mark may be gone already).
constexpr std::string_view kCreateFlagRefreshMark = R"sql(
CREATE TABLE IF NOT EXISTS flag_refresh_mark (
  folder_id TEXT PRIMARY KEY,
  uid_validity INTEGER NOT NULL,
  highest_modseq INTEGER NOT NULL,
  covered_rowid INTEGER NOT NULL DEFAULT 0
);
CREATE TRIGGER IF NOT EXISTS flag_refresh_mark_message_gone AFTER DELETE ON messages
WHEN EXISTS (SELECT 1 FROM flag_refresh_mark WHERE folder_id = old.folder_id)
  OR (old.rowid > coalesce((SELECT max(rowid) FROM messages), 0)
      AND EXISTS (SELECT 1 FROM flag_refresh_mark))
BEGIN
  DELETE FROM flag_refresh_mark WHERE folder_id = old.folder_id;
  UPDATE flag_refresh_mark SET covered_rowid = coalesce((SELECT max(rowid) FROM messages), 0)
    WHERE covered_rowid > coalesce((SELECT max(rowid) FROM messages), 0);
END;
CREATE TRIGGER IF NOT EXISTS flag_refresh_mark_message_update
AFTER UPDATE OF seen, flagged, deleted, draft, folder_id, uid ON messages
WHEN EXISTS (SELECT 1 FROM flag_refresh_mark WHERE folder_id IN (new.folder_id, old.folder_id))
BEGIN
  DELETE FROM flag_refresh_mark WHERE folder_id IN (new.folder_id, old.folder_id);
END;
CREATE TRIGGER IF NOT EXISTS flag_refresh_mark_queue_delete AFTER DELETE ON pending_ops
WHEN EXISTS (SELECT 1 FROM flag_refresh_mark WHERE folder_id = old.folder_id)
BEGIN
  DELETE FROM flag_refresh_mark WHERE folder_id = old.folder_id;
END;
CREATE TRIGGER IF NOT EXISTS flag_refresh_mark_queue_update
AFTER UPDATE OF kind, folder_id, uid, account_id ON pending_ops
WHEN EXISTS (SELECT 1 FROM flag_refresh_mark WHERE folder_id IN (new.folder_id, old.folder_id))
BEGIN
  DELETE FROM flag_refresh_mark WHERE folder_id IN (new.folder_id, old.folder_id);
END;
CREATE TRIGGER IF NOT EXISTS flag_refresh_mark_move_insert AFTER INSERT ON confirmed_message_moves
BEGIN
  DELETE FROM flag_refresh_mark
    WHERE folder_id = (SELECT folder_id FROM messages WHERE id = new.message_pk);
END;
CREATE TRIGGER IF NOT EXISTS flag_refresh_mark_move_update AFTER UPDATE ON confirmed_message_moves
BEGIN
  DELETE FROM flag_refresh_mark
    WHERE folder_id = (SELECT folder_id FROM messages WHERE id = new.message_pk);
END;
CREATE TRIGGER IF NOT EXISTS flag_refresh_mark_folder_delete AFTER DELETE ON folders
BEGIN
  DELETE FROM flag_refresh_mark WHERE folder_id = old.id;
END;
CREATE TRIGGER IF NOT EXISTS flag_refresh_mark_folder_update AFTER UPDATE OF id, uid_validity
ON folders
WHEN (old.id IS NOT new.id OR old.uid_validity IS NOT new.uid_validity)
  AND EXISTS (SELECT 1 FROM flag_refresh_mark WHERE folder_id IN (new.id, old.id))
BEGIN
  DELETE FROM flag_refresh_mark WHERE folder_id IN (new.id, old.id);
END;
)sql";

}  // namespace

Result<void> ensure_flag_refresh_mark(const MailStore& store) {
  auto tx = Transaction::begin(store, "BEGIN IMMEDIATE");
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Earlier forms prove nothing here: the first had an insert trigger, the
  // second kept each folder's own highest rowid. A lost mark costs one full
  // refresh.
  auto had =
      schema_has(store,
                 "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name IN "
                 "('flag_refresh_mark_message_insert', 'flag_refresh_mark_message_delete'))");
  if (!had) return std::unexpected(std::move(had.error()));
  if (*had) {
    if (auto dropped = execute_batch(store,
                                     "DROP TRIGGER IF EXISTS flag_refresh_mark_message_insert; "
                                     "DROP TRIGGER IF EXISTS flag_refresh_mark_message_delete; "
                                     "DROP TABLE IF EXISTS flag_refresh_mark;");
        !dropped)
      return dropped;
  }
  // The delete trigger's earlier form looked at the marks on every delete:
  // right, but slower, so it is made again in today's form.
  auto stale_trigger =
      schema_has(store,
                 "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name = "
                 "'flag_refresh_mark_message_gone' AND sql NOT LIKE "
                 "'%old.rowid > coalesce((SELECT max(rowid) FROM messages), 0)%')");
  if (!stale_trigger) return std::unexpected(std::move(stale_trigger.error()));
  if (*stale_trigger) {
    if (auto dropped = execute_batch(store, "DROP TRIGGER flag_refresh_mark_message_gone;");
        !dropped)
      return dropped;
  }
  if (auto made = execute_batch(store, kCreateFlagRefreshMark); !made) return made;
  return tx->commit();
}

Result<std::int64_t> highest_message_rowid(const MailStore& store) {
  auto stmt = prepare(store, "SELECT coalesce(max(rowid), 0) FROM messages");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = first_row(*stmt, [](Statement& r) { return r.integer(0); });
  if (!row) return std::unexpected(std::move(row.error()));
  return row->value_or(0);
}

Result<bool> folder_stored_since(const MailStore& store, std::string_view folder_id,
                                 std::int64_t covered_rowid) {
  // Two forms, the same answer: the rows stored since (a range of the table,
  // each row read with its raw message's first page) or the folder's own
  // entries of its covering index. A folder that stayed still while another
  // took many messages is cheaper by its index, and the big folder that
  // took them by its short range; its counter is enough to choose.
  auto sizes = prepare(store,
                       "SELECT (SELECT coalesce(max(rowid), 0) FROM messages) - ?1, "
                       "coalesce((SELECT total_count FROM folders WHERE id = ?2), 0)");
  if (!sizes) return std::unexpected(std::move(sizes.error()));
  sizes->bind_int(1, covered_rowid).bind_text(2, folder_id);
  auto counted = first_row(*sizes, [](Statement& r) {
    return std::pair{r.integer(0), r.integer(1)};
  });
  if (!counted) return std::unexpected(std::move(counted.error()));
  const auto [since, in_folder] = counted->value_or(std::pair<std::int64_t, std::int64_t>{0, 0});
  constexpr std::int64_t kRowCostInIndexEntries = 8;
  // The unary plus keeps the planner on the chosen road.
  auto stmt = prepare(
      store, since * kRowCostInIndexEntries <= in_folder
                 ? "SELECT EXISTS (SELECT 1 FROM messages WHERE rowid > ?1 AND +folder_id = ?2)"
                 : "SELECT EXISTS (SELECT 1 FROM messages WHERE folder_id = ?2 AND +rowid > ?1)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_int(1, covered_rowid).bind_text(2, folder_id);
  auto row = first_row(*stmt, [](Statement& r) { return r.flag(0); });
  if (!row) return std::unexpected(std::move(row.error()));
  return row->value_or(false);
}

Result<std::optional<FlagRefreshMark>> read_flag_refresh_mark(const MailStore& store,
                                                              std::string_view folder_id) {
  auto stmt =
      prepare(store,
              "SELECT uid_validity, highest_modseq, covered_rowid FROM flag_refresh_mark WHERE "
              "folder_id=?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, folder_id);
  auto row = first_row(*stmt, [](Statement& r) {
    FlagRefreshMark mark;
    const std::int64_t validity = r.integer(0);
    const std::int64_t modseq = r.integer(1);
    mark.covered_rowid = r.integer(2);
    // A value that no refresh wrote (plain SQL) proves nothing.
    if (validity <= 0 || validity > std::numeric_limits<std::uint32_t>::max() || modseq < 0)
      return mark;
    mark.uid_validity = static_cast<std::uint32_t>(validity);
    mark.highest_modseq = static_cast<std::uint64_t>(modseq);
    return mark;
  });
  if (!row) return std::unexpected(std::move(row.error()));
  return *row;
}

Result<void> write_flag_refresh_mark(const MailStore& store, std::string_view folder_id,
                                     const FlagRefreshMark& mark) {
  auto stmt = prepare(store,
                      "INSERT OR REPLACE INTO flag_refresh_mark (folder_id, uid_validity, "
                      "highest_modseq, covered_rowid) VALUES (?1, ?2, ?3, ?4)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, folder_id)
      .bind_int(2, mark.uid_validity)
      .bind_int(3,
                static_cast<std::int64_t>(std::min<std::uint64_t>(mark.highest_modseq, INT64_MAX)))
      .bind_int(4, mark.covered_rowid);
  return stmt->run();
}

Result<void> forget_flag_refresh_mark(const MailStore& store, std::string_view folder_id) {
  auto stmt = prepare(store, "DELETE FROM flag_refresh_mark WHERE folder_id=?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, folder_id);
  return stmt->run();
}

}  // namespace kiv::store
