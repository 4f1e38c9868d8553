/*
 * Reads and writes the `ai_commitments` and `ai_events` tables. The queries on a table share one
 * SELECT prefix, to which `with` adds the filter and order, and one row mapper that reads by
 * position. The upserts insert a whole row but update only part of an existing one, so reading the
 * same mail again keeps the user's choices about an event. Those choices are changed by
 * single-column updates that go through `change_event`. No function here opens a transaction; a
 * caller that needs several writes to hold together must provide one.
 */
#include "mail-core/store/calendar.h"

#include <sqlite3.h>

#include <string>

namespace kiv::store {
namespace {

// `map_commitment_row` reads these columns by position, 0 to 9, so a change of order here needs
// the same change there.
constexpr std::string_view kCommitmentSelect =
    "SELECT id, contact_addr, message_id, who, what, due_hint, confidence, status, "
    "derived_event_id, created_at FROM ai_commitments";

// `map_calendar_event_row` reads these columns by position, 0 to 15.
constexpr std::string_view kEventSelect =
    "SELECT id, title, start_at, end_at, all_day, location, description, rrule, source, "
    "source_message, confidence, confirmed, remind_minutes, muted, approximate, created_at "
    "FROM ai_events";

// Nothing is put between the two pieces, so `rest` must begin with a blank; otherwise the table
// name and WHERE would run together.
std::string with(std::string_view select, std::string_view rest) {
  std::string sql(select);
  sql += rest;
  return sql;
}

Result<std::vector<CalendarEvent>> list_events(Statement& stmt) {
  return collect_rows(stmt, map_calendar_event_row);
}

// One UPDATE keyed by the event id with one more value.
// Whether it changed a row.
template <class Bind>
Result<bool> change_event(const MailStore& store, std::string_view sql, std::string_view id,
                          Bind&& bind) {
  auto stmt = prepare(store, sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // The id is parameter 1 in every statement passed in; `bind` sets the parameters from 2 on, if
  // there are any.
  stmt->bind_text(1, id);
  bind(*stmt);
  if (auto ok = stmt->run(); !ok) return std::unexpected(std::move(ok.error()));
  // SQLite reports the rows of the latest completed write on this connection, so this has to
  // follow `run` directly, with no other write between. An UPDATE counts the rows it matches even
  // when the value stays the same: muting an event that is already muted still answers true.
  return sqlite3_changes(store.db()) > 0;
}

}  // namespace

Commitment map_commitment_row(Statement& row) {
  Commitment c;
  c.id = row.text(0);
  c.contact_addr = row.text(1);
  c.message_id = row.text(2);
  c.who = row.text(3);
  c.what = row.text(4);
  c.due_hint = row.text(5);
  // A stored 250 reads as 100 and a stored -5 as 0, so an odd value does not fail the listing.
  c.confidence = row.integer_clamped<std::uint8_t>(6, 0, 100);
  c.status = row.text(7);
  c.derived_event_id = row.text(8);
  c.created_at = row.integer(9);
  return c;
}

CalendarEvent map_calendar_event_row(Statement& row) {
  CalendarEvent e;
  e.id = row.text(0);
  e.title = row.text(1);
  e.start_at = row.integer(2);
  // A null end stays an empty optional, which keeps an event without an end apart from one that
  // ends at 0.
  if (!row.is_null(3)) e.end_at = row.integer(3);
  e.all_day = row.flag(4);
  e.location = row.text(5);
  e.description = row.text(6);
  e.rrule = row.text(7);
  e.source = row.text(8);
  e.source_message = row.text(9);
  e.confidence = row.integer_clamped<std::uint8_t>(10, 0, 100);
  e.confirmed = row.flag(11);
  // With no bounds given, the limits are those of the field's type: a stored -5 reads as 0
  // minutes.
  e.remind_minutes = row.integer_clamped<std::uint32_t>(12);
  e.muted = row.flag(13);
  e.approximate = row.flag(14);
  e.created_at = row.integer_clamped<std::int64_t>(15, 0);
  return e;
}

Result<std::vector<Commitment>> store_list_contact_commitments(const MailStore& store,
                                                               std::string_view contact_addr) {
  // Statuses other than pending share rank 1, so done, dismissed and scheduled commitments are
  // mixed and ordered by date alone. SQLite's built-in LOWER folds only ASCII letters, and because
  // it wraps the column, a plain index on `contact_addr` does not help this search.
  auto stmt = prepare(
      store, with(kCommitmentSelect,
                  " WHERE LOWER(contact_addr)=LOWER(?1) ORDER BY CASE status WHEN 'pending' "
                  "THEN 0 ELSE 1 END, created_at DESC"));
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, contact_addr);
  return collect_rows(*stmt, map_commitment_row);
}

Result<std::optional<Commitment>> store_get_commitment(const MailStore& store,
                                                       std::string_view id) {
  // An id without a row is not an error: the result then holds an empty optional.
  auto stmt = prepare(store, with(kCommitmentSelect, " WHERE id=?1"));
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, id);
  return first_row(*stmt, map_commitment_row);
}

Result<void> store_upsert_commitment(const MailStore& store, const Commitment& c) {
  // Status and derived event are among the updated columns. A caller that writes an existing id
  // again must therefore pass the values it wants to keep: a done commitment written as pending
  // becomes pending again.
  auto stmt = prepare(store,
                      "INSERT INTO ai_commitments (id, contact_addr, message_id, who, what, "
                      "due_hint, confidence, status, derived_event_id, created_at) "
                      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10) "
                      "ON CONFLICT(id) DO UPDATE SET what=excluded.what, "
                      "due_hint=excluded.due_hint, status=excluded.status, "
                      "derived_event_id=excluded.derived_event_id");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, c.id)
      .bind_text(2, c.contact_addr)
      .bind_text(3, c.message_id)
      .bind_text(4, c.who)
      .bind_text(5, c.what)
      .bind_text(6, c.due_hint)
      .bind_int(7, c.confidence)
      .bind_text(8, c.status)
      .bind_text(9, c.derived_event_id)
      .bind_int(10, c.created_at);
  return stmt->run();
}

Result<bool> store_set_commitment_status(const MailStore& store, std::string_view id,
                                         std::string_view status,
                                         std::string_view derived_event_id) {
  // Both columns are written together, so an empty `derived_event_id` clears a link that an
  // earlier call stored.
  auto stmt =
      prepare(store, "UPDATE ai_commitments SET status=?2, derived_event_id=?3 WHERE id=?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, id).bind_text(2, status).bind_text(3, derived_event_id);
  if (auto ok = stmt->run(); !ok) return std::unexpected(std::move(ok.error()));
  return sqlite3_changes(store.db()) > 0;
}

Result<void> store_upsert_calendar_event(const MailStore& store, const CalendarEvent& e) {
  // `confirmed`, `remind_minutes`, `muted` and `created_at` are bound below but count only when
  // the row is new. If the user muted an event and set 60 minutes, writing it again with the
  // defaults (15, not muted) changes the title and times and leaves 60 and muted. `source` is
  // replaced, which is why `parse_ics_invite` looks at the stored source before it writes.
  auto stmt =
      prepare(store,
              "INSERT INTO ai_events (id, title, start_at, end_at, all_day, location, description, "
              "rrule, source, source_message, confidence, confirmed, remind_minutes, muted, "
              "approximate, created_at) "
              "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16) "
              "ON CONFLICT(id) DO UPDATE SET title=excluded.title, start_at=excluded.start_at, "
              "end_at=excluded.end_at, all_day=excluded.all_day, location=excluded.location, "
              "description=excluded.description, rrule=excluded.rrule, source=excluded.source, "
              "source_message=excluded.source_message, confidence=excluded.confidence, "
              "approximate=excluded.approximate");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, e.id).bind_text(2, e.title).bind_int(3, e.start_at);
  // The update takes this value too, so an event written again without an end loses the end stored
  // before.
  if (e.end_at) {
    stmt->bind_int(4, *e.end_at);
  } else {
    stmt->bind_null(4);
  }
  stmt->bind_int(5, e.all_day)
      .bind_text(6, e.location)
      .bind_text(7, e.description)
      .bind_text(8, e.rrule)
      .bind_text(9, e.source)
      .bind_text(10, e.source_message)
      .bind_int(11, e.confidence)
      .bind_int(12, e.confirmed)
      .bind_int(13, e.remind_minutes)
      .bind_int(14, e.muted)
      .bind_int(15, e.approximate)
      .bind_int(16, e.created_at);
  return stmt->run();
}

Result<std::optional<CalendarEvent>> store_get_calendar_event(const MailStore& store,
                                                              std::string_view id) {
  auto stmt = prepare(store, with(kEventSelect, " WHERE id=?1"));
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, id);
  return first_row(*stmt, map_calendar_event_row);
}

Result<std::vector<CalendarEvent>> store_list_message_events(const MailStore& store,
                                                             std::string_view message_id) {
  // The upsert replaces `source_message`, so an event that a later message writes again is listed
  // under that later message.
  auto stmt = prepare(store, with(kEventSelect, " WHERE source_message=?1 ORDER BY start_at ASC"));
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, message_id);
  return list_events(*stmt);
}

Result<std::vector<CalendarEvent>> store_list_events_between(const MailStore& store,
                                                             std::int64_t from, std::int64_t until,
                                                             std::uint32_t limit) {
  // Both ends are inclusive and only the stored start is compared. A recurring event is therefore
  // matched by its first start; its further occurrences come from `expand_event_occurrences`. When
  // the limit cuts the list, the latest starts are left out.
  auto stmt = prepare(store, with(kEventSelect,
                                  " WHERE start_at >= ?1 AND start_at <= ?2 ORDER BY start_at "
                                  "ASC LIMIT ?3"));
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_int(1, from).bind_int(2, until).bind_int(3, limit);
  return list_events(*stmt);
}

Result<std::vector<CalendarEvent>> store_list_due_reminders(const MailStore& store,
                                                            std::int64_t upper, std::int64_t lower,
                                                            std::uint32_t limit) {
  // The reminder time is computed in the query, so a changed start or lead time takes effect
  // without a second value to update. A start at 10000 with 15 minutes is due at 9100: it matches
  // upper 9100 with lower 9040, but not a following window whose lower is 9100. Passing the
  // previous upper as the next lower thus leaves neither gap nor overlap. Note that `upper` comes
  // first, both as argument and as parameter.
  auto stmt = prepare(store, with(kEventSelect,
                                  " WHERE confirmed=1 AND muted=0 "
                                  "AND start_at - remind_minutes*60 <= ?1 "
                                  "AND start_at - remind_minutes*60 > ?2 "
                                  "ORDER BY start_at ASC LIMIT ?3"));
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_int(1, upper).bind_int(2, lower).bind_int(3, limit);
  return list_events(*stmt);
}

Result<bool> store_set_event_muted(const MailStore& store, std::string_view id, bool muted) {
  return change_event(store, "UPDATE ai_events SET muted=?2 WHERE id=?1", id,
                      [&](Statement& s) { s.bind_int(2, muted); });
}

Result<bool> store_set_event_confirmed(const MailStore& store, std::string_view id,
                                       bool confirmed) {
  // Confirming is what lets `store_list_due_reminders` pick the event up; withdrawing it stops
  // that without deleting the row.
  return change_event(store, "UPDATE ai_events SET confirmed=?2 WHERE id=?1", id,
                      [&](Statement& s) { s.bind_int(2, confirmed); });
}

Result<bool> store_set_event_remind(const MailStore& store, std::string_view id,
                                    std::uint32_t minutes) {
  // The value is minutes; the reminder query multiplies it by 60 before subtracting it from the
  // start in seconds.
  return change_event(store, "UPDATE ai_events SET remind_minutes=?2 WHERE id=?1", id,
                      [&](Statement& s) { s.bind_int(2, minutes); });
}

Result<bool> store_delete_event(const MailStore& store, std::string_view id) {
  // The id is the only parameter, so the callback binds nothing. The statement does not touch a
  // commitment whose `derived_event_id` names this event.
  return change_event(store, "DELETE FROM ai_events WHERE id=?1", id, [](Statement&) {});
}

}  // namespace kiv::store
