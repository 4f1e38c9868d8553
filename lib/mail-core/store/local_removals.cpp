/*
 * Keeps at most one removal record per message, stamped with the folder's uid_validity at the time
 * of writing. The check compares that stamp with the folder's present value, so a changed value
 * makes old records stop counting without any cleanup.
 */
#include "mail-core/store/local_removals.h"

#include <utility>

namespace kiv::store {
namespace {

// The primary key is what the upsert below conflicts on. The cascade works only on a connection
// with foreign keys on, as open_main_store sets them.
constexpr std::string_view kCreateLocalRemovals = R"sql(
CREATE TABLE IF NOT EXISTS local_removals (
  message_pk TEXT PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
  uid_validity INTEGER NOT NULL,
  removed_at INTEGER NOT NULL
);
)sql";

}  // namespace

Result<void> ensure_local_removals(const MailStore& store) {
  return execute_batch(store, kCreateLocalRemovals);
}

// The row comes from a SELECT, so an unknown id selects nothing, inserts nothing and still
// succeeds. The WHERE clause also keeps SQLite from parsing ON CONFLICT as part of the join.
Result<void> store_record_local_removal(const MailStore& store, std::string_view id) {
  auto stmt = prepare(store,
                      "INSERT INTO local_removals (message_pk, uid_validity, removed_at) "
                      "SELECT m.id, f.uid_validity, unixepoch() FROM messages m "
                      "JOIN folders f ON f.id=m.folder_id WHERE m.id=?1 "
                      "ON CONFLICT(message_pk) DO UPDATE SET uid_validity=excluded.uid_validity, "
                      "removed_at=excluded.removed_at");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, id);
  return stmt->run();
}

Result<bool> store_is_removed_locally(const MailStore& store, std::string_view id) {
  auto stmt = prepare(store,
                      "SELECT EXISTS(SELECT 1 FROM local_removals r "
                      "JOIN messages m ON m.id=r.message_pk JOIN folders f ON f.id=m.folder_id "
                      "WHERE r.message_pk=?1 AND r.uid_validity=f.uid_validity)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, id);
  auto exists = first_row(*stmt, [](Statement& row) { return row.flag(0); });
  if (!exists) return std::unexpected(std::move(exists.error()));
  return exists->value_or(false);
}

}  // namespace kiv::store
