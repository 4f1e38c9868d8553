#include "mail-core/store/fts.h"

namespace kiv::store {
namespace {

Result<void> delete_fts_row(const MailStore& store, std::int64_t rowid) {
  auto stmt = prepare(store, "DELETE FROM fts WHERE rowid=?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_int(1, rowid);
  return stmt->run();
}

// A statement on `fts` itself costs far more than a plain table read, so the
// writers look first and touch `fts` only when there is a row to delete.
Result<std::optional<std::int64_t>> mapped_rowid(const MailStore& store,
                                                 std::string_view message_pk) {
  auto stmt = prepare(store, "SELECT fts_rowid FROM fts_index WHERE message_pk=?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, message_pk);
  return first_row(*stmt, [](Statement& row) { return row.integer(0); });
}

}  // namespace

Result<void> store_fts_remove_message(const MailStore& store, std::string_view message_pk) {
  auto rowid = mapped_rowid(store, message_pk);
  if (!rowid) return std::unexpected(std::move(rowid.error()));
  if (!*rowid) return {};
  if (auto gone = delete_fts_row(store, **rowid); !gone) return gone;
  return run_with_text(store, "DELETE FROM fts_index WHERE message_pk=?1", message_pk);
}

Result<void> store_fts_index_message(const MailStore& store, std::string_view message_pk,
                                     const FtsText& text) {
  if (auto old = store_fts_remove_message(store, message_pk); !old) return old;
  auto next = prepare(store, "SELECT COALESCE(MAX(fts_rowid),0)+1 FROM fts_index");
  if (!next) return std::unexpected(std::move(next.error()));
  auto rowid = first_row(*next, [](Statement& row) { return row.integer(0); });
  if (!rowid) return std::unexpected(std::move(rowid.error()));
  std::int64_t id = rowid->value_or(1);

  auto map = prepare(store, "INSERT INTO fts_index (message_pk, fts_rowid) VALUES (?1,?2)");
  if (!map) return std::unexpected(std::move(map.error()));
  map->bind_text(1, message_pk).bind_int(2, id);
  if (auto ok = map->run(); !ok) return ok;

  // An `fts` row left behind by a deletion that skipped it may hold this
  // rowid (its message is gone, since no map row names it); it must not make
  // every later insert collide.
  auto stale = prepare(store, "SELECT 1 FROM fts_content WHERE id=?1");
  if (!stale) return std::unexpected(std::move(stale.error()));
  stale->bind_int(1, id);
  auto found = first_row(*stale, [](Statement&) { return true; });
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) {
    if (auto ok = delete_fts_row(store, id); !ok) return ok;
  }

  auto row = prepare(store,
                     "INSERT INTO fts (rowid, subject, from_addr, to_addr, body, preview) "
                     "VALUES (?1,?2,?3,?4,?5,?6)");
  if (!row) return std::unexpected(std::move(row.error()));
  row->bind_int(1, id)
      .bind_text(2, text.subject)
      .bind_text(3, text.from_addr)
      .bind_text(4, text.to_addr)
      .bind_text(5, text.body)
      .bind_text(6, text.preview);
  return row->run();
}

Result<void> store_fts_remove_account(const MailStore& store, std::string_view account_id) {
  return run_with_text(store,
                       "DELETE FROM fts WHERE rowid IN (SELECT i.fts_rowid FROM fts_index i "
                       "JOIN messages m ON m.id = i.message_pk WHERE m.account_id=?1)",
                       account_id);
}

}  // namespace kiv::store
