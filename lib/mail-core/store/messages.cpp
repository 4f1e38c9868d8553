/*
 * Reads stored messages as envelopes, as raw bytes, or as an answer about their sender. Envelope
 * reads share one row reader that goes by column position, so their queries must keep the same
 * column order. The lookups by id run one cached statement per id, inside a single read
 * transaction when there are several.
 */
#include "mail-core/store/messages.h"

#include <sqlite3.h>

#include <optional>

namespace kiv::store {

mail::MessageEnvelope read_envelope_row(Statement& row) {
  mail::MessageEnvelope e;
  e.id = row.text(0);
  e.accountId = row.text(1);
  e.folderId = row.text(2);
  e.uid = row.u32(3);
  e.messageId = row.optional_text(4);
  e.subject = row.text(5);
  e.fromName = row.text(6);
  e.fromAddr = row.text(7);
  e.to = row.optional_text(8);
  e.date = row.optional_text(9);
  e.flags.seen = row.flag(10);
  e.flags.flagged = row.flag(11);
  e.flags.deleted = row.flag(12);
  e.flags.draft = row.flag(13);
  // A negative stored size becomes 0, as the envelope's size is unsigned and -1 would turn into a
  // huge number.
  std::int64_t size = row.integer(14);
  e.size = size < 0 ? 0 : static_cast<std::uint64_t>(size);
  e.hasAttachments = row.flag(15);
  e.preview = row.text(16);
  e.oversized = false;
  return e;
}

// Strict, unlike the lookups by id below: one unreadable row fails the whole list.
Result<std::vector<mail::MessageEnvelope>> collect_message_envelopes(Statement& stmt) {
  return collect_rows(stmt, read_envelope_row);
}

namespace {

// The result follows the order of `ids`. An unknown id adds nothing and a repeated one adds its
// envelope again, so positions need not match the input.
Result<std::vector<mail::MessageEnvelope>> envelopes_by_ids(const MailStore& store,
                                                            const std::string& sql,
                                                            const std::vector<std::string>& ids) {
  std::vector<mail::MessageEnvelope> out;
  out.reserve(ids.size());
  // One read transaction for all the lookups, unless the caller holds one:
  // each statement on its own would take and drop the file's read locks,
  // which cost more than the lookup itself, and the rows come from one
  // view of the store.
  std::optional<Transaction> read;
  // Autocommit is off when the caller already holds a transaction, and a second BEGIN would fail.
  // On an early error return the destructor ends the one begun here.
  if (ids.size() > 1 && sqlite3_get_autocommit(store.db())) {
    auto begun = Transaction::begin(store, "BEGIN DEFERRED");
    if (!begun) return std::unexpected(std::move(begun.error()));
    read.emplace(std::move(*begun));
  }
  for (const auto& id : ids) {
    // The statement goes back to the cache at the end of each round, so the next round gets it
    // again without compiling.
    auto stmt = prepare(store, sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    stmt->bind_text(1, id);
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      // A row whose values do not fit the record is left out.
      auto e = read_envelope_row(*stmt);
      // row_status() also clears the failure; left in place, it would come back from the next step
      // and end the whole lookup.
      if (stmt->row_status()) out.push_back(std::move(e));
    }
  }
  if (read) {
    if (auto done = read->commit(); !done) return std::unexpected(std::move(done.error()));
  }
  return out;
}

}  // namespace

Result<std::vector<mail::MessageEnvelope>> store_get_envelopes_by_ids(
    const MailStore& store, const std::vector<std::string>& ids) {
  return envelopes_by_ids(store, std::string(kEnvelopeSelect) + " WHERE id = ?1", ids);
}

Result<std::vector<mail::MessageEnvelope>> store_get_envelopes_without_recipients_by_ids(
    const MailStore& store, const std::vector<std::string>& ids) {
  std::string sql(kEnvelopeSelect);
  const std::string_view recipients = " to_addr,";
  // NULL takes the column's place, so later columns keep their positions and `to` comes out empty.
  // The select text must contain this exact piece, or replace() throws.
  sql.replace(sql.find(recipients), recipients.size(), " NULL,");
  return envelopes_by_ids(store, sql + " WHERE id = ?1", ids);
}

Result<std::optional<std::vector<std::uint8_t>>> store_get_message_raw(const MailStore& store,
                                                                       std::string_view id) {
  auto stmt = prepare(store, "SELECT raw FROM messages WHERE id=?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, id);
  auto raw = first_row(*stmt, [](Statement& row) { return row.optional_blob(0); });
  if (!raw) return std::unexpected(std::move(raw.error()));
  // Two layers of optional meet here: no such message, and a message whose raw column is NULL.
  // Both end as nothing, while a stored empty blob comes back as an empty vector.
  if (!*raw) return std::nullopt;
  return std::move(**raw);
}

Result<std::optional<std::pair<std::string, std::vector<std::uint8_t>>>>
store_get_message_account_and_raw(const MailStore& store, std::string_view id) {
  // The NULL test belongs in the query because blob() treats NULL as a failed row; this way such a
  // message is simply not found.
  auto stmt = prepare(store, "SELECT account_id,raw FROM messages WHERE id=?1 AND raw IS NOT NULL");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, id);
  return first_row(*stmt, [](Statement& row) {
    std::string account = row.text(0);
    return std::pair(std::move(account), row.blob(1));
  });
}

// The comparison ignores surrounding spaces and letter case, though SQLite's built-in LOWER folds
// ASCII letters only. An unknown message gives nothing rather than false.
Result<std::optional<bool>> store_is_message_from_self(const MailStore& store,
                                                       std::string_view id) {
  auto stmt = prepare(store,
                      "SELECT LOWER(TRIM(m.from_addr)) = "
                      "COALESCE((SELECT LOWER(TRIM(email)) FROM accounts WHERE id=m.account_id), "
                      "'') FROM messages m WHERE m.id=?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, id);
  return first_row(*stmt, [](Statement& row) { return row.flag(0); });
}

}  // namespace kiv::store
