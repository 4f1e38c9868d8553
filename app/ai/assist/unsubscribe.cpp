/*
 * Finds the unsubscribe targets of a stored message and keeps them in a table. The info command
 * answers from the kept row when there is one; otherwise it parses the raw source, stores what it
 * found and reads the row back. The draft command makes the same lookups but writes nothing, and
 * ends with the check for a "To" address. Both hold the store lock for the whole call.
 */
#include "app/ai/assist/unsubscribe.h"

#include "base/text.h"
#include "mail-core/content/mime.h"
#include "mail-core/store/messages.h"

namespace kiv::app {
namespace {

// message_pk is the conflict key, so storing a message a second time replaces its row instead of
// failing.
constexpr std::string_view kUpsert =
    "INSERT INTO unsubscribe_headers (message_pk, mailto, http, one_click)\n"
    "VALUES (?1,?2,?3,?4)\n"
    "ON CONFLICT(message_pk) DO UPDATE SET\n"
    "mailto=excluded.mailto, http=excluded.http, one_click=excluded.one_click";

json::Value info_json(const mail::UnsubscribeHeaders& info) {
  return {{"mailto", info.mailto}, {"http", info.http}, {"oneClick", info.one_click}};
}

// A failed read and an absent source both give nothing; callers cannot tell them apart.
std::optional<std::string> raw_source(const store::MailStore& store, std::string_view id) {
  auto raw = store::store_get_message_raw(store, id);
  if (!raw || !*raw) return std::nullopt;
  return std::string((*raw)->begin(), (*raw)->end());
}

bool store_headers(const store::MailStore& store, std::string_view id,
                   const mail::UnsubscribeHeaders& info) {
  auto stmt = store::prepare(store, kUpsert);
  if (!stmt) return false;
  stmt->bind_text(1, id)
      .bind_text(2, info.mailto)
      .bind_text(3, info.http)
      .bind_int(4, info.one_click ? 1 : 0);
  return stmt->run().has_value();
}

}  // namespace

std::optional<mail::UnsubscribeHeaders> load_unsubscribe_headers(const store::MailStore& store,
                                                                 std::string_view message_id) {
  auto stmt = store::prepare(
      store, "SELECT mailto, http, one_click FROM unsubscribe_headers WHERE message_pk=?1");
  if (!stmt) return std::nullopt;
  stmt->bind_text(1, message_id);
  auto row = store::first_row(*stmt, [](store::Statement& r) {
    return mail::UnsubscribeHeaders{r.text(0), r.text(1), r.flag(2)};
  });
  // The outer test is a failed query, the inner one a query without a row.
  if (!row || !*row) return std::nullopt;
  // A row with two blank targets counts as no row, so the callers go back to the source.
  if (text::is_blank((*row)->mailto) && text::is_blank((*row)->http)) return std::nullopt;
  return std::move(**row);
}

namespace commands {

Envelope ai_unsubscribe_info(AppState& state, std::string messageId) {
  const std::string_view id = text::trim(messageId);
  if (id.empty()) return Envelope::failure(AppError("INVALID_ARGUMENT", kMessageIdEmpty));
  auto guard = state.store.lock();
  if (!guard) return Envelope::failure(AppError("INTERNAL", kStoreBusy));
  const store::MailStore& store = **guard;
  if (auto kept = load_unsubscribe_headers(store, id)) return Envelope::success(info_json(*kept));
  auto raw = raw_source(store, id);
  if (!raw) return Envelope::none();
  auto found = mail::extract_unsubscribe(*raw);
  // A message without targets leaves no row, so its source is parsed again on every call. A failed
  // write also answers none, even though targets were found.
  if (!found || !store_headers(store, id, *found)) return Envelope::none();
  // Reading back sends a new row through the same blank check as an old one, so the first and
  // later answers agree.
  auto kept = load_unsubscribe_headers(store, id);
  return kept ? Envelope::success(info_json(*kept)) : Envelope::none();
}

// True only when there is no kept row, the source is present, no target is found in it and its
// "To" has an address. A missing source therefore answers false, not an error.
Envelope ai_unsubscribe_needs_draft(AppState& state, std::string messageId) {
  const std::string_view id = text::trim(messageId);
  if (id.empty()) return Envelope::failure(AppError("INVALID_ARGUMENT", kMessageIdEmpty));
  auto guard = state.store.lock();
  if (!guard) return Envelope::failure(AppError("INTERNAL", kStoreBusy));
  const store::MailStore& store = **guard;
  if (load_unsubscribe_headers(store, id)) return Envelope::success(false);
  auto raw = raw_source(store, id);
  if (!raw || mail::extract_unsubscribe(*raw)) return Envelope::success(false);
  auto to = mail::first_to_has_address(*raw);
  return Envelope::success(to && *to);
}

}  // namespace commands
}  // namespace kiv::app
