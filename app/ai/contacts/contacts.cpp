/*
 * Derives contact statistics and profiles from the stored mail, and turns promises found in a
 * conversation into stored commitments and calendar events. Extraction reads the thread under the
 * store lock, lets the lock go while the model runs on the blocking executor, checks the findings
 * against what was sent, and writes them inside the execution gate under a fresh lock. Commitment
 * and event ids are hashes of their content, so a repeated run or a second scheduling meets the
 * same rows. Addresses are compared in one trimmed, lower-case form throughout the statistics.
 */
#include "app/ai/contacts/contacts.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the coroutines here as
// freed by a mismatched operator delete; the frame's new and delete are
// Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <date/date.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>

#include "app/ai/assist/unsubscribe.h"
#include "app/ai/settings/host_task.h"
#include "app/error.h"
#include "app/redact.h"
#include "base/digest.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "kiv-core-keyring/blocking_executor.h"
#include "mail-ai/settings/mailbox_execution.h"
#include "mail-core/content/mime.h"
#include "mail-core/content/text_extract.h"
#include "mail-core/mail_error.h"
#include "mail-core/schedule/local_zone.h"
#include "mail-core/store/accounts.h"
#include "mail-core/store/ids.h"
#include "mail-core/store/messages.h"
#include "mail-smtp/address.h"

namespace kiv::app {
namespace {

constexpr std::int64_t kDay = 86'400;
constexpr std::int64_t kWeek = 604'800;
// The hour used for a due hint that names a day without a time, and for a hint that cannot be
// read.
constexpr int kHintHour = 9;
constexpr std::string_view kStorageFailed = "操作失败：请稍后重试。";

// `count` ASCII digits at `pos`, or nothing.
std::optional<int> digits_at(std::string_view s, std::size_t pos, std::size_t count) {
  // The bounds test lets callers ask for a field past the end of a short text and get nothing.
  // Signs and blanks are refused too, so " 9" is no number here.
  if (pos + count > s.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

// "YYYY<sep>MM<sep>DD" at the start of `s`, when it is a real calendar date,
// as days since 1970-01-01.
std::optional<std::int64_t> read_date(std::string_view s, char sep) {
  // The length is tested first because the separators are then read by index. Text after the tenth
  // character is ignored, so callers that want a bare date check the length themselves.
  if (s.size() < 10 || s[4] != sep || s[7] != sep) return std::nullopt;
  auto y = digits_at(s, 0, 4), m = digits_at(s, 5, 2), d = digits_at(s, 8, 2);
  if (!y || !m || !d) return std::nullopt;
  const date::year_month_day ymd{date::year{*y}, date::month{static_cast<unsigned>(*m)},
                                 date::day{static_cast<unsigned>(*d)}};
  // Digits alone would let 2023-02-29 or month 13 through; the calendar check refuses them.
  if (!ymd.ok()) return std::nullopt;
  return date::sys_days(ymd).time_since_epoch().count();
}

// The next 09:00 of the zone after `now`, or today's when it is still ahead.
std::int64_t next_hint_time(std::int64_t now, const mail::LocalZone& zone) {
  constexpr std::int32_t kNine = kHintHour * 3600;
  // A zone that cannot split or join the time gives `now` back, so the caller has a start in every
  // case.
  auto here = zone.split(now);
  if (!here) return now;
  // The test is strict: at 08:59:59 (32399 seconds into the day) the answer is today's 09:00, at
  // 09:00:00 (32400) it is already tomorrow's.
  std::int64_t day = here->second < kNine ? here->day : here->day + 1;
  return zone.join(day, kNine).value_or(now);
}

// The Monday 00:00 UTC at or before `t`, in seconds.
std::int64_t week_start(std::int64_t t) {
  std::int64_t d = t / kDay;
  // Integer division rounds toward zero, so a time before 1970 needs one day less: -1 / 86400 is
  // 0, but that second belongs to day -1.
  if (t % kDay < 0) --d;
  // Day 0 was a Thursday, so adding 3 makes Monday 0 and Sunday 6. Day 0 gives 3 and the week
  // starts on day -3. The second modulo keeps the value in 0 to 6 for negative days: day -5 gives
  // 5, and its week starts on day -10.
  const std::int64_t w = ((d + 3) % 7 + 7) % 7;
  return (d - w) * kDay;
}

// The one form in which addresses are compared and used as map keys. A blank address gives an
// empty key, which callers drop.
std::string contact_key(std::string_view addr) { return text::ascii_lower(text::trim(addr)); }

json::Value contact_summary_json(const store::ContactStat& c) {
  // A date that is missing or cannot be read is shown as 0.
  std::int64_t last_at = 0;
  if (auto t = store::parse_datetime_secs(c.last_at)) last_at = *t;
  return {{"addr", c.addr},
          {"displayName", c.display_name},
          {"receivedCount", c.received},
          {"sentCount", c.sent},
          {"lastAt", last_at},
          {"threadCount", c.threads},
          {"attachmentCount", c.attachments},
          {"accountId", ""}};
}

std::int64_t stat_last_at(const store::ContactStat& c) {
  return store::parse_datetime_secs(c.last_at).value_or(0);
}

// The database's own text goes to the log under `what`; the user gets only the fixed message.
AppError storage_failure(std::string_view what, const mail::MailError& error) {
  log::line(kContactsLogArea, std::string(what) + ": " + mail::format_mail_error(error));
  return AppError("STORAGE", kStorageFailed);
}

std::set<std::string> own_addresses(const std::vector<mail::AccountConfig>& accounts) {
  std::set<std::string> own;
  for (const auto& a : accounts) {
    // The keys have the same form as those aggregate_contacts looks up, otherwise a capital letter
    // in an account's address would list the user as a contact.
    std::string key = contact_key(a.email);
    if (!key.empty()) own.insert(std::move(key));
  }
  return own;
}

// The correspondents with the user's own addresses left out.
store::Result<std::vector<store::ContactStat>> list_contacts(const store::MailStore& store,
                                                             std::uint32_t limit) {
  auto accounts = store::store_list_accounts(store);
  if (!accounts) return std::unexpected(std::move(accounts.error()));
  auto rows = store::store_contact_message_rows(store);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // The limit applies after the totals are made, so it shortens the answer but not the reading:
  // every row is still needed to rank the contacts.
  return aggregate_contacts(*rows, own_addresses(*accounts), limit);
}

using Collected = std::vector<ai::CommitmentMessage>;
using Extracted = std::expected<std::vector<store::Commitment>, AppError>;

// Steps under the store lock: the conversation's messages as the
// summarizer reads them.
std::expected<Collected, AppError> collect_thread(const store::MailStore& store,
                                                  std::string_view account, std::string_view addr,
                                                  std::string_view thread_key) {
  const auto failed = [](const mail::MailError& e) {
    return std::unexpected(AppError("STORAGE", mail::format_mail_error(e)));
  };
  auto ids = store::store_thread_message_ids(store, account, addr, thread_key, kExtractionMessages);
  if (!ids) return failed(ids.error());
  Collected out;
  // A failing store read ends the collection with an error. A message without raw bytes or one
  // that does not parse is passed over, so a single broken mail does not block the conversation.
  for (const std::string& id : *ids) {
    auto raw = store::store_get_message_raw(store, id);
    if (!raw) return failed(raw.error());
    if (!*raw) continue;
    const std::string_view bytes(reinterpret_cast<const char*>((*raw)->data()), (*raw)->size());
    auto parsed = mail::parse_message_summary(bytes);
    if (!parsed) continue;
    auto own = store::store_is_message_from_self(store, id);
    if (!own) return failed(own.error());
    // When the store cannot say who sent the message, it counts as not the user's own.
    out.push_back(
        {id, parsed->date.value_or(""), thread_message_text(*parsed), own->value_or(false)});
  }
  return out;
}

// The kept commitments written in one transaction: a commitment found
// again keeps what the user decided about it (status and event link).
std::expected<std::vector<store::Commitment>, AppError> insert_commitments(
    StoreLock& lock, std::vector<store::Commitment> found) {
  const std::int64_t now = std::max<std::int64_t>(0, time::unix_seconds_now());
  // Takes the store lock itself, so the caller must have let go of its own hold before coming
  // here.
  auto guard = lock.lock();
  if (!guard) return std::unexpected(AppError("INTERNAL", kStorageLockPoisoned));
  const store::MailStore& store = **guard;
  auto tx = store::Transaction::begin(store);
  if (!tx) return std::unexpected(storage_failure("commitment write", tx.error()));
  std::vector<store::Commitment> stored;
  for (store::Commitment& c : found) {
    // The id is set here, whatever the finding carried, because the lookup below depends on it.
    c.id = commitment_id(c.contact_addr, c.message_id, c.what);
    auto existing = store::store_get_commitment(store, c.id);
    if (!existing) return std::unexpected(storage_failure("commitment write", existing.error()));
    // A commitment the user dismissed stays dismissed when the model finds it again; one not seen
    // before starts as pending without an event.
    c.status = *existing ? (*existing)->status : std::string(store::commitment_status::kPending);
    c.derived_event_id = *existing ? (*existing)->derived_event_id : std::string();
    c.created_at = now;
    if (auto w = store::store_upsert_commitment(store, c); !w) {
      return std::unexpected(storage_failure("commitment write", w.error()));
    }
    // Moved only after the write, which still needs the fields.
    stored.push_back(std::move(c));
  }
  if (auto done = tx->commit(); !done) {
    return std::unexpected(storage_failure("commitment write", done.error()));
  }
  return stored;
}

Envelope commitments_reply(const std::vector<store::Commitment>& list) {
  json::Value data = json::Value::array();
  for (const auto& c : list) data.push_back(commitment_json(c));
  return Envelope::success(std::move(data));
}

}  // namespace

json::Value commitment_json(const store::Commitment& c) {
  return {{"id", c.id},
          {"contactAddr", c.contact_addr},
          {"messageId", c.message_id},
          {"who", c.who},
          {"what", c.what},
          {"dueHint", c.due_hint},
          {"confidence", c.confidence},
          {"createdAt", c.created_at},
          {"derivedEventId", c.derived_event_id},
          {"status", c.status}};
}

// Tries three readings in turn: a date with a time, a bare date taken at 09:00, and for anything
// else the next 09:00. A date in the past is returned as it is.
std::int64_t commitment_start_at(std::string_view due_hint, std::int64_t now,
                                 const mail::LocalZone& zone) {
  const std::string_view hint = text::trim(due_hint);
  // "2025-03-04 14:30" has 16 characters with the blank at 10 and the colon at 13. It reads as
  // hour 14 and minute 30, so second 52200 of that day.
  if (hint.size() == 16 && hint[10] == ' ' && hint[13] == ':') {
    auto day = read_date(hint, '-');
    auto h = digits_at(hint, 11, 2), m = digits_at(hint, 14, 2);
    // Two digits reach up to 99, so the ranges are tested here. "24:00" fails, and as the text is
    // too long for a bare date it ends at the next 09:00.
    if (day && h && m && *h < 24 && *m < 60) {
      if (auto at = zone.join(*day, *h * 3600 + *m * 60)) return *at;
    }
  }
  if (hint.size() == 10) {
    auto day = read_date(hint, '-');
    // Both separators must be the same: "2025/03/04" is read, "2025-03/04" is not.
    if (!day) day = read_date(hint, '/');
    if (day) {
      if (auto at = zone.join(*day, kHintHour * 3600)) return *at;
    }
  }
  return next_hint_time(now, zone);
}

// The same contact, message and wording give the same id, which is how insert_commitments
// recognises an earlier finding. Changing the parts or their order would cut new findings off from
// the stored rows and the user's decisions on them.
std::string commitment_id(std::string_view contact, std::string_view message_id,
                          std::string_view what) {
  std::string bytes;
  bytes.reserve(contact.size() + message_id.size() + what.size());
  bytes.append(contact).append(message_id).append(what);
  return "cm-" + digest::fnv1a64_hex(bytes);
}

store::CalendarEvent commitment_event(const store::Commitment& c, std::int64_t start_at) {
  store::CalendarEvent e;
  // Derived from the commitment's id, so scheduling the same commitment again writes to the same
  // event id instead of adding a second event.
  e.id = "ev-" + digest::fnv1a64_hex(c.id);
  // Only the exact text "me" marks the user's own promise; any other value is titled as something
  // to follow up.
  e.title = (c.who == "me" ? "我承诺：" : "待跟进：") + c.what;
  e.start_at = start_at;
  // Saturates instead of wrapping for a start at the end of time.
  e.end_at = start_at > INT64_MAX - 3600 ? INT64_MAX : start_at + 3600;
  e.description = c.what;
  e.source = "llm";
  e.source_message = c.message_id;
  e.confidence = c.confidence;
  e.confirmed = false;
  e.remind_minutes = 15;
  e.approximate = true;
  e.created_at = std::max<std::int64_t>(0, c.created_at);
  return e;
}

// Gives the addresses of a recipient field as contact keys, in field order and with repeats left
// in; aggregate_contacts removes those.
std::vector<std::string> split_recipients(std::string_view field) {
  std::vector<std::string> out;
  if (auto parsed = smtp::parse_address_list(field)) {
    for (const auto& m : *parsed) {
      std::string key = contact_key(m.address);
      if (!key.empty()) out.push_back(std::move(key));
    }
    return out;
  }
  // Not a list the parser reads: each comma-separated piece, its address
  // in angle brackets when it has one.
  for (std::size_t start = 0; start <= field.size();) {
    std::size_t end = field.find(',', start);
    if (end == std::string_view::npos) end = field.size();
    std::string_view piece = field.substr(start, end - start);
    // The last bracket pair is used, since a display name may hold brackets of its own. "Li <A@B>"
    // gives the key "a@b".
    const auto open = piece.rfind('<');
    const auto close = piece.rfind('>');
    if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
      piece = piece.substr(open + 1, close - open - 1);
    }
    std::string key = contact_key(piece);
    if (!key.empty()) out.push_back(std::move(key));
    start = end + 1;
  }
  return out;
}

std::vector<store::ContactStat> aggregate_contacts(
    const std::vector<store::ContactMessageRow>& rows, const std::set<std::string>& own,
    std::uint32_t limit) {
  struct Totals {
    store::ContactStat stat;
    std::vector<std::uint32_t> subjects;  // interned keys, made unique at the end
  };
  std::unordered_map<std::string, Totals> by_addr;
  // Subject keys and recipient fields repeat across the mail (the user's own
  // address on most received mail): each distinct one is handled once.
  std::unordered_map<std::string_view, std::uint32_t> subject_ids;
  // Both maps are keyed by views into `rows`, so the rows must stay unchanged for the whole call,
  // and the loop below must take each row by reference: a copy would leave the keys dangling.
  std::unordered_map<std::string_view, std::vector<std::string>> recipients_of;
  // Finds or starts the totals of one address and records what senders and recipients share: the
  // latest date and the subject. The caller then raises the count that fits.
  const auto touch = [&](const std::string& addr, const store::ContactMessageRow& row,
                         std::uint32_t subject) -> Totals& {
    Totals& t = by_addr[addr];
    if (t.stat.addr.empty()) t.stat.addr = addr;
    if (t.stat.last_at < row.date) t.stat.last_at = row.date;
    // Skips only a repeat of the subject just added, which keeps the list short; the full removal
    // of repeats waits until the totals are closed.
    if (t.subjects.empty() || t.subjects.back() != subject) t.subjects.push_back(subject);
    return t;
  };
  for (const auto& row : rows) {
    // The map's size before the insertion becomes the new number: the first key gets 0, the next
    // new one 1, and a known key keeps the number it has.
    const std::uint32_t subject =
        subject_ids.try_emplace(row.subject_key, static_cast<std::uint32_t>(subject_ids.size()))
            .first->second;
    const std::string sender = contact_key(row.from_addr);
    // Mail from the user's own address adds no sender, but the row still goes on to count its
    // recipients.
    if (!sender.empty() && !own.contains(sender)) {
      Totals& t = touch(sender, row, subject);
      ++t.stat.received;
      // The greatest name in text order wins, so the result does not depend on the order of the
      // rows, and any name beats an empty one.
      if (t.stat.display_name < row.from_name) t.stat.display_name = row.from_name;
      if (row.has_attachments) ++t.stat.attachments;
    }
    auto [split, fresh] = recipients_of.try_emplace(row.to_addr);
    if (fresh) {
      // A message names each recipient once, however often the field does.
      std::vector<std::string> recipients = split_recipients(row.to_addr);
      std::sort(recipients.begin(), recipients.end());
      recipients.erase(std::unique(recipients.begin(), recipients.end()), recipients.end());
      // The own addresses are dropped before the list is kept for reuse, which works because `own`
      // does not change during the call.
      std::erase_if(recipients, [&](const std::string& r) { return own.contains(r); });
      split->second = std::move(recipients);
    }
    for (const std::string& r : split->second) ++touch(r, row, subject).stat.sent;
  }
  std::vector<store::ContactStat> out;
  out.reserve(by_addr.size());
  for (auto& [addr, t] : by_addr) {
    std::sort(t.subjects.begin(), t.subjects.end());
    // Counts the distinct subjects without shrinking the list: 2, 0, 2 sorts to 0, 2, 2 and gives
    // 2 threads.
    t.stat.threads = static_cast<std::uint32_t>(std::unique(t.subjects.begin(), t.subjects.end()) -
                                                t.subjects.begin());
    out.push_back(std::move(t.stat));
  }
  // The busiest contacts come first, with the address deciding a tie, because the hash map hands
  // them out in no fixed order. The sums are 64-bit so that two large 32-bit counts cannot wrap.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const std::uint64_t ta = std::uint64_t{a.received} + a.sent;
    const std::uint64_t tb = std::uint64_t{b.received} + b.sent;
    return ta != tb ? ta > tb : a.addr < b.addr;
  });
  // Cut only after sorting, so the contacts dropped are the ones with the least mail.
  if (out.size() > limit) out.resize(limit);
  return out;
}

// Counts the given days per week, oldest week first. The series ends at the latest week with mail,
// not at the current one, and weeks in between without mail are present with a count of 0.
std::vector<WeeklyCount> weekly_activity(const std::vector<std::string>& days) {
  std::vector<std::int64_t> weeks;
  for (const std::string& d : days) {
    // read_date would accept a longer text by its first ten characters; here such an entry is left
    // out.
    if (d.size() != 10) continue;
    if (auto date = read_date(d, '-')) weeks.push_back(week_start(*date * kDay));
  }
  // The minimum and maximum below are dereferenced, so an empty list must leave here.
  if (weeks.empty()) return {};
  const auto [earliest, latest] = std::minmax_element(weeks.begin(), weeks.end());
  const std::int64_t span = (*latest - *earliest) / kWeek;
  // Limits the series to kProfileWeeks entries. With mail in weeks 0 and 2 the span is 2, and the
  // loop below makes three entries, the middle one staying at 0.
  const std::int64_t back = std::min<std::int64_t>(span, kProfileWeeks - 1);
  std::vector<WeeklyCount> series;
  for (std::int64_t k = 0; k <= back; ++k) series.push_back({*latest - (back - k) * kWeek, 0});
  const std::int64_t first = series.front().week_start;
  for (std::int64_t w : weeks) {
    // Weeks before the series are skipped; their negative offset would turn into a huge index.
    if (w >= first) ++series[static_cast<std::size_t>((w - first) / kWeek)].count;
  }
  return series;
}

std::string thread_message_text(const mail::ParsedMessage& message) {
  std::string text;
  // Text that was itself made from the HTML part is passed over in favour of stripping that part
  // here. A message with neither gives an empty text.
  if (message.text && !message.text_from_html) {
    text = *message.text;
  } else if (message.html) {
    text = mail::strip_html_tags(*message.html);
  }
  return std::string(text::take_chars(text, kExtractionTextChars));
}

namespace commands {

// The store lock is held from the read to the last write, so the commitment acted on is the one
// that was read, with no other holder of the lock in between.
Envelope ai_commitment_action(AppState& state, std::string id, CommitmentAction action) {
  auto guard = state.store.lock();
  if (!guard) return Envelope::failure(AppError("INTERNAL", kStoreBusy));
  const store::MailStore& store = **guard;
  auto read = store::store_get_commitment(store, id);
  if (!read) return Envelope::failure(storage_failure("commitment read", read.error()));
  if (!*read) return Envelope::failure(AppError("NOT_FOUND", kCommitmentNotFound));
  store::Commitment c = std::move(**read);

  if (action.value() != "toSchedule") {
    // Whatever is neither "toSchedule" nor "done" dismisses the commitment, so a new action needs
    // its own branch before this one.
    const std::string_view status = action.value() == "done" ? store::commitment_status::kDone
                                                             : store::commitment_status::kDismissed;
    // The existing event link is passed back in, so that changing the status does not lose it.
    auto set = store::store_set_commitment_status(store, c.id, status, c.derived_event_id);
    if (!set) return Envelope::failure(storage_failure("commitment status", set.error()));
    c.status = std::string(status);
    return Envelope::success(commitment_json(c));
  }

  const std::int64_t now = std::max<std::int64_t>(0, time::unix_seconds_now());
  const store::CalendarEvent event =
      commitment_event(c, commitment_start_at(c.due_hint, now, mail::LocalZone::machine()));
  // The event and the link to it land together or not at all.
  auto tx = store::Transaction::begin(store);
  if (!tx) return Envelope::failure(storage_failure("commitment schedule", tx.error()));
  if (auto w = store::store_upsert_calendar_event(store, event); !w) {
    return Envelope::failure(storage_failure("commitment schedule", w.error()));
  }
  auto set = store::store_set_commitment_status(store, c.id, store::commitment_status::kScheduled,
                                                event.id);
  if (!set) return Envelope::failure(storage_failure("commitment schedule", set.error()));
  if (auto done = tx->commit(); !done) {
    return Envelope::failure(storage_failure("commitment schedule", done.error()));
  }
  // The reply is built from the copy in memory, which is brought up to date only after the commit
  // succeeded.
  c.status = std::string(store::commitment_status::kScheduled);
  c.derived_event_id = event.id;
  return Envelope::success(commitment_json(c));
}

// Runs in a fixed order: open the execution, collect the thread, run the model, check the scope
// again, check the findings, write through the gate. The store lock is not held while the
// coroutine waits for the model.
platform::Task<Envelope> ai_extract_commitments(AppState& state, std::string addr,
                                                std::string threadKey, std::string accountId) {
  if (text::trim(addr).empty() || text::trim(threadKey).empty()) {
    co_return Envelope::failure(AppError("INVALID_ARGUMENT", kAddrAndThreadRequired));
  }
  auto execution = state.ai_hooks->open_mailbox_execution(accountId);
  if (!execution) co_return Envelope::failure(redacted(execution.error()));
  const std::string contact(text::trim(addr));

  std::vector<ai::CommitmentMessage> messages;
  {
    auto guard = state.store.lock();
    if (!guard) co_return Envelope::failure(AppError("INTERNAL", kStoreBusy));
    // The conversation is read under the account, contact and key as
    // written and read back: a key that does not survive the round trip
    // reads nothing.
    const std::string scoped = json::Value::array({accountId, addr, threadKey}).dump();
    const json::Value back = json::Value::parse(scoped, nullptr, false);
    if (!back.is_array() || back.size() != 3 ||
        !std::all_of(back.begin(), back.end(), [](const auto& v) { return v.is_string(); })) {
      co_return Envelope::failure(AppError("STORAGE", kInvalidScopedThreadKey));
    }
    const std::string account = back[0].get<std::string>();
    if (account.empty() || account != accountId) {
      co_return Envelope::failure(AppError("STORAGE", kThreadMailboxMismatch));
    }
    const std::string with = back[1].get<std::string>();
    // Blanks around the address would match no stored one.
    auto collected = collect_thread(**guard, account, text::trim(with), back[2].get<std::string>());
    if (!collected) co_return Envelope::failure(std::move(collected.error()));
    messages = std::move(*collected);
  }
  // A conversation without readable messages is answered with an empty list before the model is
  // involved.
  if (messages.empty()) co_return commitments_reply({});

  auto scope = (*execution)->execution_scope();
  if (!scope) co_return Envelope::failure(redacted(scope.error()));
  if (!state.blocking) {
    co_return Envelope::failure(AppError("INTERNAL", kHostExecutorUnavailable));
  }
  // The ids are noted before the messages move into the job; they are what the findings are
  // checked against afterwards.
  std::set<std::string> collected_ids;
  for (const auto& m : messages) collected_ids.insert(m.id);

  std::shared_ptr<ai::AiHooks> hooks = state.ai_hooks;
  // The job owns its contact, messages and scope and shares the hooks, so it borrows nothing from
  // this coroutine while it runs on the executor.
  std::move_only_function<Extracted()> job = [hooks, contact, messages = std::move(messages),
                                              scope = std::move(*scope)]() mutable -> Extracted {
    // An exception becomes an error value here, so the waiting coroutine gets an ordinary result
    // to report.
    try {
      auto found = hooks->extract_message_commitments(contact, std::move(messages), scope);
      if (!found) return std::unexpected(redacted(found.error()));
      return std::move(*found);
    } catch (const std::exception&) {
      return std::unexpected(AppError("AI_TASK", "AI task ended without a confirmed result"));
    }
  };
  Extracted found = co_await keyring::await_blocking<Extracted>(*state.blocking, std::move(job));
  if (!found) co_return Envelope::failure(std::move(found.error()));
  // A model call cut short by a cancellation finds nothing; that is not
  // an answer.
  if (auto still = (*execution)->execution_scope(); !still) {
    co_return Envelope::failure(redacted(still.error()));
  }
  if (found->empty()) co_return commitments_reply({});
  // Each finding must name a message that was sent and the contact asked about. One that does not
  // refuses the whole batch, before anything is written.
  for (const store::Commitment& c : *found) {
    if (!collected_ids.contains(c.message_id) ||
        !text::equals_ignore_ascii_case(c.contact_addr, contact)) {
      co_return Envelope::failure(AppError("AI_SCOPE_DENIED", kCommitmentSourceMismatch));
    }
  }
  // Starts out as the cancelled error, so a gate that came back without running the callback could
  // not be taken for a successful write.
  std::expected<std::vector<store::Commitment>, AppError> stored =
      std::unexpected(AppError("AI_CANCELLED", ai::kRevokedDomainResult));
  auto gated = (*execution)->run_in_execution_gate([&]() -> std::expected<void, ai::AiError> {
    // The callback reports success to the gate even when the write failed: the storage error
    // travels in `stored` and is looked at after the gate's own.
    stored = insert_commitments(state.store, std::move(*found));
    return {};
  });
  if (!gated) co_return Envelope::failure(redacted(gated.error()));
  if (!stored) co_return Envelope::failure(std::move(stored.error()));
  co_return commitments_reply(*stored);
}

Envelope ai_contact_profile(AppState& state, std::string addr, std::optional<std::int64_t> now) {
  // A `now` from the caller is used unchanged; only the machine's clock is raised to at least 0.
  const std::int64_t at = now ? *now : std::max<std::int64_t>(0, time::unix_seconds_now());
  const std::string trimmed(text::trim(addr));
  if (trimmed.empty()) return Envelope::failure(AppError("INVALID_ARGUMENT", kAddrRequired));
  auto guard = state.store.lock();
  if (!guard) return Envelope::failure(AppError("INTERNAL", kStoreBusy));
  const store::MailStore& store = **guard;

  auto contacts = list_contacts(store, kProfileContactScan);
  if (!contacts) return Envelope::failure(storage_failure("profile summary", contacts.error()));
  // An address that is not among the scanned contacts still gets a profile, under the address as
  // typed and without a last message time.
  store::ContactStat stat;
  stat.addr = trimmed;
  for (const auto& c : *contacts) {
    if (c.addr.size() == trimmed.size() && text::equals_ignore_ascii_case(c.addr, trimmed)) {
      stat = c;
      break;
    }
  }
  auto threads = store::store_contact_threads(store, trimmed, kProfileThreads);
  if (!threads) return Envelope::failure(storage_failure("profile threads", threads.error()));
  auto days = store::store_contact_activity_dates(store, trimmed);
  if (!days) return Envelope::failure(storage_failure("profile activity", days.error()));
  auto commitments = store::store_list_contact_commitments(store, stat.addr);
  if (!commitments) {
    return Envelope::failure(storage_failure("profile commitments", commitments.error()));
  }

  json::Value thread_list = json::Value::array();
  for (const auto& t : *threads) {
    thread_list.push_back({{"key", t.subject_key},
                           {"subject", t.subject},
                           {"count", t.count},
                           {"lastAt", store::parse_datetime_secs(t.last_at).value_or(0)},
                           {"lastMessageId", t.last_id}});
  }
  json::Value commitment_list = json::Value::array();
  for (const auto& c : *commitments) commitment_list.push_back(commitment_json(c));
  json::Value weekly = json::Value::array();
  for (const auto& w : weekly_activity(*days)) {
    weekly.push_back({{"weekStart", w.week_start}, {"count", w.count}});
  }
  // Stays -1 when no message of the contact has a usable date, which sets that case apart from 0,
  // mail within the last day.
  std::int64_t days_since = -1;
  bool dormant = false;
  if (const std::int64_t last = stat_last_at(stat); last > 0) {
    // Saturating: a `now` far from the last message cannot wrap.
    std::int64_t diff = 0;
    // As `last` is positive, only a far negative `at` can overflow; the difference is then held at
    // the lowest value.
    if (__builtin_sub_overflow(at, last, &diff)) diff = at < last ? INT64_MIN : INT64_MAX;
    // A last message later than `at` counts as 0 days. Part days are dropped: 200000 seconds make
    // 2 days.
    days_since = std::max<std::int64_t>(diff, 0) / kDay;
    dormant = diff >= kDormantSeconds;
  }
  return Envelope::success({{"stat", contact_summary_json(stat)},
                            {"daysSince", days_since},
                            {"dormant", dormant},
                            {"threads", std::move(thread_list)},
                            {"commitments", std::move(commitment_list)},
                            {"weekly", std::move(weekly)}});
}

Envelope ai_contacts(AppState& state, std::optional<std::uint32_t> limit) {
  const std::uint32_t n = limit.value_or(kDefaultContactLimit);
  // A limit of 0 is refused rather than answered with an empty list; a missing one takes the
  // default.
  if (n < 1 || n > kMaxContactLimit) {
    return Envelope::failure(AppError("INVALID_ARGUMENT", kContactLimitRange));
  }
  auto guard = state.store.lock();
  if (!guard) return Envelope::failure(AppError("INTERNAL", kStoreBusy));
  auto contacts = list_contacts(**guard, n);
  if (!contacts) {
    return Envelope::failure(AppError("STORAGE", mail::format_mail_error(contacts.error())));
  }
  json::Value list = json::Value::array();
  for (const auto& c : *contacts) list.push_back(contact_summary_json(c));
  return Envelope::success(std::move(list));
}

}  // namespace commands
}  // namespace kiv::app
