#include "mail-core/store/search_bound.h"

#include <fmt/format.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace kiv::store {
namespace {

// The texts and the addresses have a table each, so that a sender's lookup
// does not read the far longer lists of the texts' trigrams. The tables keep
// their own copy of the text (a refresh deletes a row by its key, whatever
// the message holds by then) and are keyed through search_bound_rows, whose
// key, unlike the messages' own rowids, no VACUUM renumbers; AUTOINCREMENT
// so that a key is never handed to another message.
//
// FTS5 would merge the segments each batch writes within the batch, which
// made one hold of the store lock in ten several times as long as the
// others; the tables leave merging to store_merge_search_bound, a bounded
// step of its own (a level is merged unasked only at 64 segments).
//
// A stored message is pending without being queued: the refresh keeps a
// high-water rowid, and every row above it counts as queued. So storing
// mail writes nothing for the bound, whoever inserts the row (the sync, a
// fixture, plain SQL), and an insert trigger, which cost the store step
// half again, is not needed. A new row's rowid is above every stored one
// (INSERT OR REPLACE picks it before deleting the row it replaces) and
// VACUUM keeps rowids, so the mark only has to stay at or below the
// highest rowid: the delete trigger lowers it when the top rows go, as a
// rowid freed there is handed out again.
//
// Changes and deletes are queued by triggers, so every write path
// (cascades included) queues what it changed at the cost of one row
// appended. The update trigger fires only for a changed searched column,
// and leaves out the message queued last. The recipients are not in the
// bound: storing a message inserts it, then sets its recipients, and a
// trigger on that update, even one that queues nothing, cost the store
// step a tenth more (it reads the old and the new row, raw message
// included); a search by recipient alone walks the messages as before.
constexpr std::string_view kCreateSearchBound = R"sql(
CREATE TABLE search_bound_pending (
  id INTEGER PRIMARY KEY,
  message_pk TEXT NOT NULL
);
CREATE TABLE search_bound_rows (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  message_pk TEXT NOT NULL UNIQUE
);
CREATE VIRTUAL TABLE search_bound_text USING fts5(
  subject, preview, columnsize=0, tokenize='trigram'
);
CREATE VIRTUAL TABLE search_bound_people USING fts5(
  from_name, from_addr, columnsize=0, tokenize='trigram'
);
CREATE TRIGGER search_bound_queue_update
AFTER UPDATE OF id, subject, preview, from_name, from_addr ON messages
WHEN old.id IS NOT new.id OR old.subject IS NOT new.subject OR old.preview IS NOT new.preview
  OR old.from_name IS NOT new.from_name OR old.from_addr IS NOT new.from_addr
BEGIN
  INSERT INTO search_bound_pending (message_pk) SELECT new.id
    WHERE new.id IS NOT (SELECT message_pk FROM search_bound_pending ORDER BY id DESC LIMIT 1);
  INSERT INTO search_bound_pending (message_pk) SELECT old.id WHERE old.id IS NOT new.id;
END;
INSERT INTO search_bound_text (search_bound_text, rank) VALUES ('automerge', 0);
INSERT INTO search_bound_text (search_bound_text, rank) VALUES ('crisismerge', 64);
INSERT INTO search_bound_people (search_bound_people, rank) VALUES ('automerge', 0);
INSERT INTO search_bound_people (search_bound_people, rank) VALUES ('crisismerge', 64);
)sql";

// The high-water mark and the delete trigger that keeps it at or below the
// highest rowid; the caller sets the mark's first value.
constexpr std::string_view kCreateMark = R"sql(
CREATE TABLE search_bound_mark (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  covered_rowid INTEGER NOT NULL
);
CREATE TRIGGER search_bound_queue_delete AFTER DELETE ON messages BEGIN
  INSERT INTO search_bound_pending (message_pk) VALUES (old.id);
  UPDATE search_bound_mark SET covered_rowid = coalesce((SELECT max(rowid) FROM messages), 0)
    WHERE covered_rowid > coalesce((SELECT max(rowid) FROM messages), 0);
END;
)sql";

// The bound as the previous build kept it: every insert queued by a
// trigger. What it queued stays queued; every stored row was queued or
// indexed, so the mark starts at the highest rowid.
constexpr std::string_view kDropInsertTrigger = R"sql(
DROP TRIGGER IF EXISTS search_bound_queue_insert;
DROP TRIGGER IF EXISTS search_bound_queue_delete;
)sql";

// An earlier build's bound, kept by triggers that tokenised on every write.
constexpr std::string_view kDropEarlier = R"sql(
DROP TRIGGER IF EXISTS message_search_insert;
DROP TRIGGER IF EXISTS message_search_delete;
DROP TRIGGER IF EXISTS message_search_rekey;
DROP TRIGGER IF EXISTS message_search_text_update;
DROP TRIGGER IF EXISTS message_search_people_update;
DROP TABLE IF EXISTS message_search_text;
DROP TABLE IF EXISTS message_search_people;
DROP TABLE IF EXISTS message_search_rows;
)sql";

struct QueuedEntry {
  std::int64_t seq = 0;
  std::string message_pk;
};

// Drops the message's indexed row, if any.
Result<void> unindex(const MailStore& store, const std::string& message_pk) {
  auto find = prepare(store, "SELECT id FROM search_bound_rows WHERE message_pk = ?1");
  if (!find) return std::unexpected(std::move(find.error()));
  find->bind_text(1, message_pk);
  auto key = first_row(*find, [](Statement& r) { return r.integer(0); });
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return {};
  for (std::string_view sql : {"DELETE FROM search_bound_text WHERE rowid = ?1",
                               "DELETE FROM search_bound_people WHERE rowid = ?1",
                               "DELETE FROM search_bound_rows WHERE id = ?1"}) {
    auto stmt = prepare(store, sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto ok = stmt->bind_int(1, **key).run(); !ok) return ok;
  }
  return {};
}

// Indexes the message's current texts under a new key; a message that is
// gone gets none.
Result<void> index(const MailStore& store, const std::string& message_pk) {
  struct Texts {
    std::string subject, preview, from_name, from_addr;
  };
  auto read =
      prepare(store, "SELECT subject, preview, from_name, from_addr FROM messages WHERE id = ?1");
  if (!read) return std::unexpected(std::move(read.error()));
  read->bind_text(1, message_pk);
  auto texts = first_row(*read, [](Statement& r) {
    return Texts{r.text(0), r.text(1), r.text(2), r.text(3)};
  });
  if (!texts) return std::unexpected(std::move(texts.error()));
  if (!*texts) return {};
  auto keyed =
      prepare(store, "INSERT INTO search_bound_rows (message_pk) VALUES (?1) RETURNING id");
  if (!keyed) return std::unexpected(std::move(keyed.error()));
  keyed->bind_text(1, message_pk);
  auto key = first_row(*keyed, [](Statement& r) { return r.integer(0); });
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return std::unexpected(MailError::internal("search bound key not assigned"));
  // RETURNING finishes its write only when the statement is done.
  keyed->reset();
  auto text =
      prepare(store, "INSERT INTO search_bound_text (rowid, subject, preview) VALUES (?1, ?2, ?3)");
  if (!text) return std::unexpected(std::move(text.error()));
  text->bind_int(1, **key).bind_text(2, (*texts)->subject).bind_text(3, (*texts)->preview);
  if (auto ok = text->run(); !ok) return ok;
  auto people = prepare(
      store, "INSERT INTO search_bound_people (rowid, from_name, from_addr) VALUES (?1, ?2, ?3)");
  if (!people) return std::unexpected(std::move(people.error()));
  people->bind_int(1, **key).bind_text(2, (*texts)->from_name).bind_text(3, (*texts)->from_addr);
  return people->run();
}

}  // namespace

Result<void> ensure_search_bound(const MailStore& store) {
  auto tx = Transaction::begin(store, "BEGIN IMMEDIATE");
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto earlier = schema_has(
      store, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name = 'message_search_insert')");
  if (!earlier) return std::unexpected(std::move(earlier.error()));
  if (*earlier) {
    if (auto dropped = execute_batch(store, kDropEarlier); !dropped) return dropped;
  }
  auto present = schema_has(
      store, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name = 'search_bound_pending')");
  if (!present) return std::unexpected(std::move(present.error()));
  auto marked = schema_has(
      store, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name = 'search_bound_mark')");
  if (!marked) return std::unexpected(std::move(marked.error()));
  if (!*present) {
    // A store from before the bound: with the mark at 0 every message is
    // pending, and nothing is written per message.
    if (auto made = execute_batch(store, kCreateSearchBound); !made) return made;
  } else if (!*marked) {
    if (auto dropped = execute_batch(store, kDropInsertTrigger); !dropped) return dropped;
  }
  if (!*present || !*marked) {
    if (auto made = execute_batch(store, kCreateMark); !made) return made;
    if (auto set = execute_batch(store, *present ? "INSERT INTO search_bound_mark VALUES (1, "
                                                   "coalesce((SELECT max(rowid) FROM messages), 0))"
                                                 : "INSERT INTO search_bound_mark VALUES (1, 0)");
        !set)
      return set;
  }
  return tx->commit();
}

Result<SearchBoundRefresh> store_refresh_search_bound(const MailStore& store,
                                                      std::uint32_t max_rows) {
  auto tx = Transaction::begin(store, "BEGIN IMMEDIATE");
  if (!tx) return std::unexpected(std::move(tx.error()));
  const std::uint32_t limit = std::max<std::uint32_t>(max_rows, 1);
  auto take =
      prepare(store, "SELECT id, message_pk FROM search_bound_pending ORDER BY id LIMIT ?1");
  if (!take) return std::unexpected(std::move(take.error()));
  take->bind_int(1, limit);
  auto queued = collect_rows(*take, [](Statement& r) {
    return QueuedEntry{r.integer(0), r.text(1)};
  });
  if (!queued) return std::unexpected(std::move(queued.error()));
  // What the batch has room for after the queue: the rows stored since the
  // mark, oldest first, so that the mark can move up to the last one.
  std::vector<QueuedEntry> stored;
  if (queued->size() < limit) {
    auto above = prepare(store, fmt::format("SELECT rowid, id FROM messages WHERE rowid > {} "
                                            "ORDER BY rowid LIMIT ?1",
                                            kSearchBoundMark));
    if (!above) return std::unexpected(std::move(above.error()));
    above->bind_int(1, limit - queued->size());
    auto rows = collect_rows(*above, [](Statement& r) {
      return QueuedEntry{r.integer(0), r.text(1)};
    });
    if (!rows) return std::unexpected(std::move(rows.error()));
    stored = std::move(*rows);
  }
  SearchBoundRefresh out;
  if (queued->empty() && stored.empty()) {
    if (auto ok = tx->commit(); !ok) return std::unexpected(std::move(ok.error()));
    return out;
  }
  std::unordered_set<std::string> done;
  for (const auto* entries : {&*queued, &stored}) {
    for (const QueuedEntry& entry : *entries) {
      if (!done.insert(entry.message_pk).second) continue;
      if (auto ok = unindex(store, entry.message_pk); !ok) return std::unexpected(ok.error());
      if (auto ok = index(store, entry.message_pk); !ok) return std::unexpected(ok.error());
    }
  }
  if (!queued->empty()) {
    auto drop = prepare(store, "DELETE FROM search_bound_pending WHERE id <= ?1");
    if (!drop) return std::unexpected(std::move(drop.error()));
    if (auto ok = drop->bind_int(1, queued->back().seq).run(); !ok)
      return std::unexpected(ok.error());
  }
  if (!stored.empty()) {
    auto mark = prepare(store, "INSERT OR REPLACE INTO search_bound_mark VALUES (1, ?1)");
    if (!mark) return std::unexpected(std::move(mark.error()));
    if (auto ok = mark->bind_int(1, stored.back().seq).run(); !ok)
      return std::unexpected(ok.error());
  }
  auto more = count_search_bound_pending(store, 0);
  if (!more) return std::unexpected(std::move(more.error()));
  if (auto ok = tx->commit(); !ok) return std::unexpected(std::move(ok.error()));
  out.indexed = static_cast<std::uint32_t>(queued->size() + stored.size());
  out.more = *more > 0;
  return out;
}

Result<void> store_merge_search_bound(const MailStore& store, std::uint32_t pages) {
  auto tx = Transaction::begin(store, "BEGIN IMMEDIATE");
  if (!tx) return std::unexpected(std::move(tx.error()));
  for (std::string_view table : {kSearchBoundText, kSearchBoundPeople}) {
    auto stmt =
        prepare(store, fmt::format("INSERT INTO {0} ({0}, rank) VALUES ('merge', ?1)", table));
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto ok = stmt->bind_int(1, std::max<std::uint32_t>(pages, 1)).run(); !ok) return ok;
  }
  return tx->commit();
}

Result<void> forget_removed_in_search_bound(const MailStore& store) {
  return execute_batch(store, R"sql(
DELETE FROM search_bound_text WHERE rowid IN (SELECT r.id FROM search_bound_rows r
  WHERE NOT EXISTS (SELECT 1 FROM messages m WHERE m.id = r.message_pk));
DELETE FROM search_bound_people WHERE rowid IN (SELECT r.id FROM search_bound_rows r
  WHERE NOT EXISTS (SELECT 1 FROM messages m WHERE m.id = r.message_pk));
DELETE FROM search_bound_rows
  WHERE NOT EXISTS (SELECT 1 FROM messages m WHERE m.id = search_bound_rows.message_pk);
DELETE FROM search_bound_pending
  WHERE NOT EXISTS (SELECT 1 FROM messages m WHERE m.id = search_bound_pending.message_pk);
)sql");
}

Result<std::int64_t> count_search_bound_pending(const MailStore& store, std::int64_t cap) {
  auto stmt = prepare(store, fmt::format("SELECT (SELECT COUNT(*) FROM (SELECT 1 FROM "
                                         "search_bound_pending LIMIT ?1)) + (SELECT COUNT(*) FROM "
                                         "(SELECT 1 FROM messages WHERE rowid > {} LIMIT ?1))",
                                         kSearchBoundMark));
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_int(1, cap + 1);
  auto count = first_row(*stmt, [](Statement& row) { return row.integer(0); });
  if (!count) return std::unexpected(std::move(count.error()));
  return std::min(count->value_or(0), cap + 1);
}

}  // namespace kiv::store
