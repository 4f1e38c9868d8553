/*
 * Read-only queries that turn rows of `messages` into sender totals, contact threads, activity
 * days and id lists. Each query hands a preparation error straight to the caller, then lets
 * `collect_rows` build the result row by row. The lookups by contact bind the address twice: plain
 * for the sender comparison, and through `escape_like` for the recipient search.
 */
#include "mail-core/store/contacts.h"

#include <algorithm>

namespace kiv::store {
namespace {

// Negative values become 0 before the narrowing; without the clamp, -1 would turn into 4294967295.
std::uint32_t count_of(Statement& row, int column) {
  return static_cast<std::uint32_t>(std::max<std::int64_t>(0, row.integer(column)));
}

// The sender is compared ignoring ASCII case, and the recipient texts are
// searched for the address itself: its '%' and '_' are no wildcards.
constexpr std::string_view kInvolves =
    "(LOWER(from_addr)=LOWER(?1) OR to_addr LIKE '%'||?3||'%' ESCAPE '\\')";

}  // namespace

// A missing size adds 0 bytes: sizes 100, NULL and 50 give 150 bytes and a count of 3. The sample
// subject is the greatest in text order, not the newest message's.
Result<std::vector<SenderStat>> store_sender_stats(const MailStore& store,
                                                   std::string_view folder_id) {
  auto stmt = prepare(store,
                      "SELECT from_addr, COUNT(*) AS n, COALESCE(SUM(size), 0) AS bytes, "
                      "SUM(CASE WHEN seen=0 THEN 1 ELSE 0 END) AS unread, "
                      "MIN(COALESCE(date, '')) AS oldest, "
                      "MAX(COALESCE(subject, '')) AS sample_subject FROM messages "
                      "WHERE folder_id=?1 AND deleted=0 AND from_addr<>'' "
                      "GROUP BY from_addr ORDER BY bytes DESC");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, folder_id);
  return collect_rows(*stmt, [](Statement& row) {
    SenderStat s;
    s.from_addr = row.text(0);
    s.count = static_cast<std::uint32_t>(row.integer(1));
    s.bytes = row.integer(2);
    s.unread = static_cast<std::uint32_t>(row.integer(3));
    s.oldest = row.text(4);
    s.sample_subject = row.text(5);
    return s;
  });
}

// Expects the column order of the final SELECT in `store_contact_threads`: key, subject, count,
// date, id.
ContactThread map_contact_thread_row(Statement& row) {
  ContactThread t;
  t.subject_key = row.text(0);
  t.subject = row.text(1);
  t.count = count_of(row, 2);
  t.last_at = row.text(3);
  t.last_id = row.optional_text(4).value_or("");
  return t;
}

// Subjects that differ only in ASCII case or outer spaces share one key. Within a key, `newest`
// numbers the rows from the latest date down, and keeping number 1 leaves one row that already
// carries the group's count. With ids a and b both dated 2024-05-01, b gets number 1. The limit
// thus cuts threads, not messages.
Result<std::vector<ContactThread>> store_contact_threads(const MailStore& store,
                                                         std::string_view addr,
                                                         std::uint32_t limit) {
  // One pass over the contact's messages: each subject group's totals and
  // its newest message come from the same window, so the cost follows the
  // contact's mail, not groups times the whole table.
  auto stmt = prepare(
      store,
      std::string("WITH m AS (SELECT id, subject, LOWER(TRIM(subject)) AS k, "
                  "COALESCE(date,'') AS d FROM messages WHERE deleted=0 AND ") +
          std::string(kInvolves) +
          "), g AS (SELECT k, MAX(subject) OVER w AS subject, COUNT(*) OVER w AS n, d, id, "
          "ROW_NUMBER() OVER (PARTITION BY k ORDER BY d DESC, id DESC) AS newest FROM m "
          "WINDOW w AS (PARTITION BY k)) "
          "SELECT k, subject, n, d, id FROM g WHERE newest=1 ORDER BY d DESC, k ASC LIMIT ?2");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // ?1 stays unescaped because `=` would compare an escape sign literally; ?3 needs the escaping,
  // or an underscore would match any character.
  stmt->bind_text(1, addr).bind_int(2, limit).bind_text(3, escape_like(addr));
  return collect_rows(*stmt, map_contact_thread_row);
}

// Gives one entry per message, so two messages of one day yield that day twice, in no set order.
// 2024-05-01T09:30 is cut to 2024-05-01.
Result<std::vector<std::string>> store_contact_activity_dates(const MailStore& store,
                                                              std::string_view addr) {
  auto stmt = prepare(store, std::string("SELECT SUBSTR(COALESCE(date,''),1,10) AS d "
                                         "FROM messages WHERE deleted=0 AND ") +
                                 std::string(kInvolves) + " AND COALESCE(date,'')<>''");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, addr).bind_text(3, escape_like(addr));
  return collect_rows(*stmt, [](Statement& row) { return row.text(0); });
}

// Loads the undeleted rows of all folders without limit or order; the grouping is left to the
// caller.
Result<std::vector<ContactMessageRow>> store_contact_message_rows(const MailStore& store) {
  auto stmt = prepare(store,
                      "SELECT from_addr, from_name, COALESCE(to_addr,''), COALESCE(date,''), "
                      "LOWER(TRIM(subject)), has_attachments FROM messages WHERE deleted=0");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return collect_rows(*stmt, [](Statement& row) {
    ContactMessageRow r;
    r.from_addr = row.text(0);
    r.from_name = row.text(1);
    r.to_addr = row.text(2);
    r.date = row.text(3);
    r.subject_key = row.text(4);
    r.has_attachments = row.integer(5) != 0;
    return r;
  });
}

// The query folds the thread key itself, so a stored `subject_key` and a raw subject both find the
// thread. Equal dates have no second sort key.
Result<std::vector<std::string>> store_thread_message_ids(const MailStore& store,
                                                          std::string_view account_id,
                                                          std::string_view addr,
                                                          std::string_view thread_key,
                                                          std::uint32_t limit) {
  auto stmt = prepare(store,
                      "SELECT id FROM messages WHERE deleted=0 AND account_id=?1 "
                      "AND LOWER(TRIM(subject))=LOWER(TRIM(?2)) AND (LOWER(from_addr)=LOWER(?3) "
                      "OR to_addr LIKE '%'||?4||'%' ESCAPE '\\') "
                      "ORDER BY COALESCE(date,'') DESC LIMIT ?5");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // This query has its own numbering: the plain address is ?3 and the escaped one ?4, unlike in
  // `kInvolves`.
  stmt->bind_text(1, account_id)
      .bind_text(2, thread_key)
      .bind_text(3, addr)
      .bind_text(4, escape_like(addr))
      .bind_int(5, limit);
  return collect_rows(*stmt, [](Statement& row) { return row.text(0); });
}

}  // namespace kiv::store
