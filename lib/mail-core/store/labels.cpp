/*
 * Keeps message labels, the corrections made to them and the rules that assign them in SQLite. The
 * functions prepare a statement on the store, hand back the error if that fails, bind values and
 * then run it or collect rows through a mapper. Mappers read columns by position, so a SELECT list
 * and its mapper must change together. Enum values are stored as text, and two name tables
 * translate them in both directions.
 */
#include "mail-core/store/labels.h"

#include <sqlite3.h>

#include <array>

namespace kiv::store {
namespace {

// The position of a name is its enum value, since the code casts index to enum and back.
// Reordering a table without the enum would change the meaning of stored text; renaming an entry
// would make rows already stored under the old name unreadable.
constexpr std::array<std::string_view, 4> kClassNames = {"important", "notification", "newsletter",
                                                         "promotion"};
constexpr std::array<std::string_view, 3> kMatchKindNames = {"from_addr", "from_domain",
                                                             "subject_regex"};

// Compares exactly, case included: "newsletter" is at index 2 and gives the enumerator of value 2,
// while "Newsletter" gives no value.
template <class E, size_t N>
std::optional<E> enum_from(const std::array<std::string_view, N>& names, std::string_view text) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Expects the identifier in column 0 and keeps the order of the query.
Result<std::vector<std::string>> list_ids(Statement& stmt) {
  return collect_rows(stmt, [](Statement& row) { return row.text(0); });
}

}  // namespace

std::optional<MessageClass> message_class_from_text(std::string_view text) {
  return enum_from<MessageClass>(kClassNames, text);
}
// The value indexes the table without a check, so it must be one of the four that the table
// covers.
std::string_view message_class_name(MessageClass label) {
  return kClassNames[static_cast<size_t>(label)];
}
std::optional<MatchKind> match_kind_from_text(std::string_view text) {
  return enum_from<MatchKind>(kMatchKindNames, text);
}
std::string_view match_kind_name(MatchKind kind) {
  return kMatchKindNames[static_cast<size_t>(kind)];
}

// Columns must come as id, account_id, match_kind, match_value, label, builtin, hits, created_at.
// Kind and label stay as raw text here, so a row with an unknown name can still be listed.
LabelRuleRow map_label_rule_row(Statement& row) {
  LabelRuleRow r;
  r.id = row.text(0);
  r.account_id = row.text(1);
  r.match_kind = row.text(2);
  r.match_value = row.text(3);
  r.label = row.text(4);
  r.builtin = row.integer(5) != 0;
  r.hits = static_cast<std::uint32_t>(row.integer(6));
  r.created_at = row.integer(7);
  return r;
}

// Both candidate queries select these six columns in this order; a change to one must be made in
// the other and here.
ClassifyCandidate map_classify_candidate_row(Statement& row) {
  ClassifyCandidate c;
  c.id = row.text(0);
  c.from_addr = row.text(1);
  c.from_name = row.text(2);
  c.subject = row.text(3);
  c.preview = row.text(4);
  c.has_attachments = row.integer(5) != 0;
  return c;
}

// The key is message and label together, so a different label adds a second row beside the first.
// Writing the same label again only refreshes its source and time.
Result<void> store_upsert_message_label(const MailStore& store, std::string_view message_pk,
                                        std::string_view label, std::string_view source,
                                        std::int64_t at) {
  auto stmt = prepare(store,
                      "INSERT INTO message_labels (message_pk, label, source, at) "
                      "VALUES (?1,?2,?3,?4) "
                      "ON CONFLICT(message_pk, label) DO UPDATE SET "
                      "source=excluded.source, at=excluded.at");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, message_pk).bind_text(2, label).bind_text(3, source).bind_int(4, at);
  return stmt->run();
}

// Leaves `keep` as the message's only label if it is already there. It does not insert it: when
// the message lacks that label, all its labels go.
Result<void> store_delete_other_message_labels(const MailStore& store, std::string_view message_pk,
                                               std::string_view keep) {
  auto stmt = prepare(store, "DELETE FROM message_labels WHERE message_pk=?1 AND label<>?2");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, message_pk).bind_text(2, keep);
  return stmt->run();
}

Result<std::vector<std::pair<std::string, std::string>>> store_get_message_labels(
    const MailStore& store, std::string_view message_pk) {
  auto stmt = prepare(store, "SELECT label, source FROM message_labels WHERE message_pk=?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, message_pk);
  return collect_rows(*stmt, [](Statement& row) { return std::pair{row.text(0), row.text(1)}; });
}

Result<std::uint64_t> store_count_labelled_messages(const MailStore& store,
                                                    std::string_view folder_id) {
  auto stmt = prepare(store,
                      "SELECT COUNT(*) FROM messages m JOIN message_labels l ON l.message_pk=m.id "
                      "WHERE m.folder_id=?1 AND m.deleted=0");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, folder_id);
  auto n = first_row(*stmt, [](Statement& row) {
    return static_cast<std::uint64_t>(row.integer_in<std::int64_t>(0, 0));
  });
  if (!n) return std::unexpected(std::move(n.error()));
  // COUNT(*) gives a row even when nothing matches, so the fallback is only for a statement that
  // returned none.
  return n->value_or(0);
}

// Newest first; the id breaks ties between equal dates, so the cut at `limit` falls at the same
// place on each call over the same data.
Result<std::vector<std::string>> store_list_labelled_message_ids(const MailStore& store,
                                                                 std::string_view folder_id,
                                                                 std::string_view label,
                                                                 std::uint32_t limit) {
  auto stmt = prepare(store,
                      "SELECT m.id FROM messages m "
                      "JOIN message_labels l ON l.message_pk = m.id "
                      "WHERE m.folder_id=?1 AND l.label=?2 AND m.deleted=0 "
                      "ORDER BY m.date DESC, m.id DESC LIMIT ?3");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, folder_id).bind_text(2, label).bind_int(3, limit);
  return list_ids(*stmt);
}

// The LEFT JOIN with the NULL test keeps messages that have no label row at all; one label of
// whatever kind takes a message off the list. Messages of equal date come in no fixed order,
// unlike in the paged form below.
Result<std::vector<ClassifyCandidate>> store_list_classify_candidates(const MailStore& store,
                                                                      std::string_view folder_id,
                                                                      std::uint32_t limit) {
  auto stmt = prepare(store,
                      "SELECT m.id, m.from_addr, m.from_name, m.subject, m.preview, "
                      "m.has_attachments FROM messages m "
                      "LEFT JOIN message_labels l ON l.message_pk = m.id "
                      "WHERE m.folder_id=?1 AND m.deleted=0 AND l.message_pk IS NULL "
                      "ORDER BY m.date DESC LIMIT ?2");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, folder_id).bind_int(2, limit);
  return collect_rows(*stmt, map_classify_candidate_row);
}

// Repeating a correction of the same message to the same label moves only its time: stored at 10
// and again at 20, it is one row with time 20. The sender and old label of the first write remain.
Result<void> store_insert_label_correction(const MailStore& store, std::string_view message_pk,
                                           std::string_view from_addr, std::string_view old_label,
                                           std::string_view new_label, std::int64_t at) {
  auto stmt = prepare(store,
                      "INSERT INTO label_corrections (message_pk, from_addr, old_label, "
                      "new_label, at) VALUES (?1,?2,?3,?4,?5) "
                      "ON CONFLICT(message_pk, new_label) DO UPDATE SET at=excluded.at");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, message_pk)
      .bind_text(2, from_addr)
      .bind_text(3, old_label)
      .bind_text(4, new_label)
      .bind_int(5, at);
  return stmt->run();
}

// Gives at most the five latest messages. They are distinct, because a message and new label pair
// can occur only once in the table.
Result<std::vector<std::string>> store_recent_label_corrections(const MailStore& store,
                                                                std::string_view from_addr,
                                                                std::string_view new_label) {
  auto stmt = prepare(store,
                      "SELECT message_pk FROM label_corrections "
                      "WHERE from_addr=?1 AND new_label=?2 ORDER BY at DESC LIMIT 5");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, from_addr).bind_text(2, new_label);
  return list_ids(*stmt);
}

// Builtin rules come first, then the others, with the older first in both groups.
Result<std::vector<LabelRuleRow>> store_list_label_rule_rows(const MailStore& store) {
  auto stmt = prepare(store,
                      "SELECT id, account_id, match_kind, match_value, label, builtin, hits, "
                      "created_at FROM label_rules ORDER BY builtin DESC, created_at ASC");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return collect_rows(*stmt, map_label_rule_row);
}

Result<std::vector<LabelRule>> store_list_label_rules(const MailStore& store) {
  auto rows = store_list_label_rule_rows(store);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<LabelRule> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    auto kind = match_kind_from_text(r.match_kind);
    auto label = message_class_from_text(r.label);
    // A rule whose kind or label text is not in the tables is left out rather than failing the
    // whole list, so this can return fewer rules than the raw row listing.
    if (!kind || !label) continue;
    out.push_back({std::move(r.id), std::move(r.account_id), *kind, std::move(r.match_value),
                   *label, r.builtin, r.hits, r.created_at});
  }
  return out;
}

// A new rule starts at 0 hits, whatever `rule.hits` says. If the account already has a rule for
// the same kind and value, that row takes the new label and id but keeps its builtin flag, hits
// and creation time. For example, rule "a" with 7 hits replaced by "b" becomes "b" with 7 hits,
// and "a" no longer finds it.
Result<void> store_insert_label_rule(const MailStore& store, const LabelRuleRow& rule) {
  auto stmt = prepare(store,
                      "INSERT INTO label_rules "
                      "(id, account_id, match_kind, match_value, label, builtin, hits, created_at) "
                      "VALUES (?1,?2,?3,?4,?5,?6,0,?7) "
                      "ON CONFLICT(account_id, match_kind, match_value) DO UPDATE SET "
                      "label=excluded.label, id=excluded.id");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, rule.id)
      .bind_text(2, rule.account_id)
      .bind_text(3, rule.match_kind)
      .bind_text(4, rule.match_value)
      .bind_text(5, rule.label)
      .bind_int(6, rule.builtin ? 1 : 0)
      .bind_int(7, rule.created_at);
  return stmt->run();
}

// Builtin rules are protected by the WHERE clause: deleting one gives 0, just as an unknown id
// does.
Result<std::uint32_t> store_delete_label_rule(const MailStore& store, std::string_view id) {
  auto stmt = prepare(store, "DELETE FROM label_rules WHERE id=?1 AND builtin=0");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, id);
  if (auto ran = stmt->run(); !ran) return std::unexpected(std::move(ran.error()));
  // SQLite reports the rows changed by the latest write on the connection, so this must be read
  // before another statement writes there.
  return static_cast<std::uint32_t>(sqlite3_changes(store.db()));
}

// Adds in SQL, so no earlier count has to be read first. An unknown id matches no row and is not
// an error.
Result<void> store_count_rule_hit(const MailStore& store, std::string_view id) {
  return run_with_text(store, "UPDATE label_rules SET hits = hits + 1 WHERE id=?1", id);
}

// The offset counts only messages that are still unlabelled, so labelling shifts later pages. If
// 10 of the first 50 get a label, the next unseen message is at offset 40, not 50. Ordering by id
// after date keeps messages of equal date from swapping between pages.
Result<std::vector<ClassifyCandidate>> store_list_classify_candidates_from(
    const MailStore& store, std::string_view folder_id, std::uint32_t limit, std::uint64_t offset) {
  auto stmt = prepare(store,
                      "SELECT m.id, m.from_addr, m.from_name, m.subject, m.preview, "
                      "m.has_attachments FROM messages m "
                      "LEFT JOIN message_labels l ON l.message_pk = m.id "
                      "WHERE m.folder_id=?1 AND m.deleted=0 AND l.message_pk IS NULL "
                      "ORDER BY m.date DESC, m.id DESC LIMIT ?2 OFFSET ?3");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, folder_id).bind_int(2, limit).bind_int(3, static_cast<std::int64_t>(offset));
  return collect_rows(*stmt, map_classify_candidate_row);
}

// Uses the same test for unlabelled messages as the candidate lists, but EXISTS can stop at the
// first match instead of sorting or counting them.
Result<bool> store_has_unlabelled_messages(const MailStore& store, std::string_view folder_id) {
  auto stmt = prepare(store,
                      "SELECT EXISTS (SELECT 1 FROM messages m "
                      "LEFT JOIN message_labels l ON l.message_pk = m.id "
                      "WHERE m.folder_id=?1 AND m.deleted=0 AND l.message_pk IS NULL)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, folder_id);
  auto found = first_row(*stmt, [](Statement& row) { return row.integer(0) != 0; });
  if (!found) return std::unexpected(std::move(found.error()));
  return found->value_or(false);
}

}  // namespace kiv::store
