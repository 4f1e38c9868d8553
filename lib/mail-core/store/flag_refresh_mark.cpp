#include "mail-core/store/flag_refresh_mark.h"

#include <algorithm>
#include <limits>

namespace kiv::store {
namespace {

// Each trigger writes only when the folder has a mark, so the writes of a
// refresh that runs without one cost a lookup in this small table. No
// foreign key: the folders' delete trigger removes a mark with its folder
// whether or not the connection enforces keys. A deleted message needs no
// trigger: a refresh never brings a row back.
constexpr std::string_view kCreate = R"sql(
CREATE TABLE IF NOT EXISTS flag_refresh_mark (
  folder_id TEXT PRIMARY KEY,
  uid_validity INTEGER NOT NULL,
  highest_modseq INTEGER NOT NULL
);
CREATE TRIGGER IF NOT EXISTS flag_refresh_mark_message_insert AFTER INSERT ON messages
WHEN EXISTS (SELECT 1 FROM flag_refresh_mark WHERE folder_id = new.folder_id)
BEGIN
  DELETE FROM flag_refresh_mark WHERE folder_id = new.folder_id;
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
  if (auto made = execute_batch(store, kCreate); !made) return made;
  return tx->commit();
}

Result<std::optional<FlagRefreshMark>> read_flag_refresh_mark(const MailStore& store,
                                                              std::string_view folder_id) {
  auto stmt = prepare(
      store, "SELECT uid_validity, highest_modseq FROM flag_refresh_mark WHERE folder_id=?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, folder_id);
  auto row = first_row(*stmt, [](Statement& r) {
    FlagRefreshMark mark;
    const std::int64_t validity = r.integer(0);
    const std::int64_t modseq = r.integer(1);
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
                      "highest_modseq) VALUES (?1, ?2, ?3)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, folder_id)
      .bind_int(2, mark.uid_validity)
      .bind_int(3,
                static_cast<std::int64_t>(std::min<std::uint64_t>(mark.highest_modseq, INT64_MAX)));
  return stmt->run();
}

Result<void> forget_flag_refresh_mark(const MailStore& store, std::string_view folder_id) {
  auto stmt = prepare(store, "DELETE FROM flag_refresh_mark WHERE folder_id=?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, folder_id);
  return stmt->run();
}

}  // namespace kiv::store
