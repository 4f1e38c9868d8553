/*
 * Answers the calendar commands: listing, hinting, saving, changing and deleting events, and
 * scanning a stored message for an invite. Each command checks its arguments first, then takes the
 * store lock and keeps the guard until it returns, so its reads and writes run under one lock.
 * Store errors are logged and mapped in one helper, and commands that reply with events build them
 * through the same JSON function. Listing is the one path that changes rows on the way out: a
 * repeating event is moved to its next occurrence before the window test.
 */
#include "app/ai/contacts/schedule.h"

#include <algorithm>
#include <limits>

#include "app/ai/assist/unsubscribe.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "mail-core/schedule/invite.h"
#include "mail-core/schedule/recurrence.h"
#include "mail-core/store/messages.h"

namespace kiv::app {
namespace {

constexpr std::string_view kLogArea = "schedule";
constexpr int64_t kDefaultWindow = 2'592'000;  // 30 days
constexpr int64_t kLookBack = 34'560'000;      // 400 days: series that began earlier
constexpr uint32_t kDefaultEventLimit = 200;
constexpr uint32_t kMaxEventLimit = 500;
constexpr uint32_t kDefaultRemind = 15;
constexpr uint32_t kMaxRemind = 10'080;  // seven days
constexpr int kMaxSaveKeys = 1000;       // hand-made events at one start

Envelope invalid(std::string_view message) {
  return Envelope::failure(AppError("INVALID_ARGUMENT", message));
}
Envelope busy() { return Envelope::failure(AppError("INTERNAL", kStoreBusy)); }

Envelope event_storage_failure(std::string_view what, const mail::MailError& error) {
  log::line(kLogArea, std::string(what) + ": " + mail::format_mail_error(error));
  return Envelope::failure(map_mail_error(error));
}

// A clock set before 1970 reads as 0, so times taken from here are never negative.
int64_t now_seconds() { return std::max<int64_t>(time::unix_seconds_now(), 0); }

// Clamps instead of wrapping. Overflow needs both operands to have the same sign, so the sign of b
// alone tells which limit was passed: max + 1 stays max, min + -1 stays min.
int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

json::Value events_json(const std::vector<store::CalendarEvent>& events) {
  json::Value out = json::Value::array();
  for (const auto& e : events) out.push_back(calendar_event_json(e));
  return out;
}

// One of the four single-row commands: the id is tested trimmed and used
// as it came.
template <class Change>
Envelope change_one(AppState& state, const std::string& id, std::string_view what,
                    Change&& change) {
  // The trimmed id serves only for the blank test. " x " passes and reaches the store with its
  // spaces, so callers must send the id exactly as it was given out.
  if (text::trim(id).empty()) return invalid("id 不能为空");
  auto guard = state.store.lock();
  if (!guard) return busy();
  auto changed = change(**guard);
  if (!changed) return event_storage_failure(what, changed.error());
  return Envelope::success(*changed);
}

// The id of a new hand-made event: the start's own key, or the next
// "user-<start>-<n>" while that one is taken, so a save never replaces
// another event.
store::Result<std::string> free_user_id(const store::MailStore& store, int64_t start) {
  // For start 1700000000 the keys tried are "user-1700000000", then "user-1700000000-1", up to
  // "-999". The caller must hold the store lock from this search until its write, or the id found
  // free could be taken in between.
  const std::string base = "user-" + std::to_string(start);
  for (int n = 0; n < kMaxSaveKeys; ++n) {
    const std::string key = n == 0 ? base : base + "-" + std::to_string(n);
    std::string id = mail::calendar_event_id(key, start);
    auto taken = store::store_get_calendar_event(store, id);
    // A failed lookup ends the search, since it does not show whether the id is free.
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (!*taken) return id;
  }
  return std::unexpected(mail::MailError::storage("no free event id at this start"));
}

}  // namespace

json::Value calendar_event_json(const store::CalendarEvent& e) {
  json::Value out = json::Value::object();
  out["id"] = e.id;
  out["title"] = e.title;
  out["startAt"] = e.start_at;
  // An event without an end gives null, which keeps it distinct from an end at time 0.
  out["endAt"] = e.end_at ? json::Value(*e.end_at) : json::Value(nullptr);
  out["allDay"] = e.all_day;
  out["location"] = e.location;
  out["description"] = e.description;
  out["rrule"] = e.rrule;
  out["source"] = e.source;
  out["sourceMessage"] = e.source_message;
  out["confidence"] = e.confidence;
  out["confirmed"] = e.confirmed;
  out["remindMinutes"] = e.remind_minutes;
  out["muted"] = e.muted;
  out["approximate"] = e.approximate;
  out["createdAt"] = e.created_at;
  return out;
}

// Moves an event and keeps its length. One running from 1000 to 4600, moved to 87400, shifts by
// 86400 and ends at 91000; an event without an end stays without one.
store::CalendarEvent with_start(store::CalendarEvent event, int64_t start) {
  if (event.end_at) {
    int64_t shift = 0;
    if (__builtin_sub_overflow(start, event.start_at, &shift)) {
      event.end_at = start;  // no end can be kept that far away
    } else {
      event.end_at = saturating_add(*event.end_at, shift);
    }
  }
  // Set last, because the shift above is measured from the old start.
  event.start_at = start;
  return event;
}

Envelope list_events(AppState& state, int64_t now, std::optional<int64_t> from,
                     std::optional<int64_t> until, std::optional<uint32_t> limit,
                     const mail::LocalZone& zone) {
  const int64_t window_from = from.value_or(now);
  // The default end is counted from `now`, not from `from`, and saturates so that a huge `now`
  // cannot wrap to a window in the past.
  const int64_t window_until = until.value_or(saturating_add(now, kDefaultWindow));
  const uint32_t max = limit.value_or(kDefaultEventLimit);
  if (max < 1 || max > kMaxEventLimit) return invalid("limit 需在 1\u2013500");
  auto guard = state.store.lock();
  if (!guard) return busy();
  // The range reaches back before the window because a repeating row stores the start of its
  // series, which may lie well before the occurrence to show. Single events that come along from
  // that stretch are dropped by the window test below.
  auto rows = store::store_list_events_between(**guard, saturating_add(window_from, -kLookBack),
                                               window_until, max);
  if (!rows) return event_storage_failure("events list", rows.error());
  std::vector<store::CalendarEvent> out;
  for (auto& row : *rows) {
    store::CalendarEvent event = std::move(row);
    if (!event.rrule.empty()) {
      // Expansion starts at the window's start and only the first occurrence is used, so a series
      // appears once in the list however often it repeats inside the window. If nothing comes
      // back, the row keeps its stored start and is judged by that.
      auto next = mail::expand_event_occurrences_in(zone, event, window_from, 64);
      if (!next.empty()) event = with_start(std::move(event), next.front());
    }
    // Tested after the move, so a series counts by its shown occurrence. Both ends are inclusive:
    // an event starting exactly at `window_until` stays.
    if (event.start_at < window_from || event.start_at > window_until) continue;
    out.push_back(std::move(event));
    if (out.size() >= max) break;
  }
  return Envelope::success(events_json(out));
}

namespace commands {

Envelope ai_events_list(AppState& state, std::optional<int64_t> from, std::optional<int64_t> until,
                        std::optional<uint32_t> limit) {
  return list_events(state, now_seconds(), from, until, limit, mail::LocalZone::machine());
}

Envelope ai_schedule_hint(AppState& state, std::string messageId) {
  const std::string_view id = text::trim(messageId);
  if (id.empty()) return invalid(kMessageIdEmpty);
  auto guard = state.store.lock();
  if (!guard) return busy();
  auto rows = store::store_list_message_events(**guard, id);
  if (!rows) return event_storage_failure("schedule hint", rows.error());
  return Envelope::success(events_json(*rows));
}

Envelope ai_event_save(AppState& state, std::optional<std::string> id, std::string title,
                       int64_t startAt, std::optional<int64_t> endAt, std::string location,
                       std::optional<uint32_t> remindMinutes) {
  // A view into `title`, so `title` must stay untouched until the copy into the event below.
  const std::string_view trimmed = text::trim(title);
  if (trimmed.empty()) return invalid("标题不能为空");
  if (startAt <= 0) return invalid("开始时间不合法");
  auto guard = state.store.lock();
  if (!guard) return busy();
  const store::MailStore& store = **guard;
  std::string event_id;
  if (id) {
    // A given id is used as it came and need not exist yet; the lookup below decides whether
    // stored fields are carried over.
    event_id = std::move(*id);
  } else {
    auto fresh = free_user_id(store, startAt);
    if (!fresh) return event_storage_failure("event save", fresh.error());
    event_id = std::move(*fresh);
  }
  // A failed read must not let the save write empty text over the row.
  auto existing = store::store_get_calendar_event(store, event_id);
  if (!existing) return event_storage_failure("event save", existing.error());
  store::CalendarEvent e;
  e.id = event_id;
  e.title = std::string(trimmed);
  e.start_at = startAt;
  e.end_at = endAt;
  e.all_day = false;
  e.location = std::move(location);
  // The command has no parameters for these three fields, so they are copied from the stored row;
  // without this an edit would blank the description and end the repetition.
  if (*existing) {
    e.description = (*existing)->description;
    e.rrule = (*existing)->rrule;
    e.source_message = (*existing)->source_message;
  }
  // Saving by hand makes the event the user's own, at full confidence and confirmed, even if the
  // row had another source before.
  e.source = "user";
  e.confidence = 100;
  e.confirmed = true;
  e.remind_minutes = remindMinutes.value_or(kDefaultRemind);
  e.muted = false;
  e.approximate = false;
  e.created_at = now_seconds();
  if (auto written = store::store_upsert_calendar_event(store, e); !written) {
    return event_storage_failure("event save", written.error());
  }
  // The upsert keeps an edited row's lead time; one given now is the
  // user's latest word.
  if (*existing && remindMinutes) {
    if (auto set = store::store_set_event_remind(store, e.id, *remindMinutes); !set) {
      return event_storage_failure("event save", set.error());
    }
  }
  // Read back because the upsert may keep stored values that differ from `e`; the reply shows the
  // row as it now is, with `e` as the fallback if none is found.
  auto stored = store::store_get_calendar_event(store, e.id);
  if (!stored) return event_storage_failure("event save", stored.error());
  return Envelope::success(calendar_event_json(*stored ? **stored : e));
}

Envelope ai_event_delete(AppState& state, std::string id) {
  return change_one(state, id, "event delete",
                    [&](const store::MailStore& s) { return store::store_delete_event(s, id); });
}

Envelope ai_event_set_remind(AppState& state, std::string id, uint32_t minutes) {
  return change_one(state, id, "event remind", [&](const store::MailStore& s) {
    // Longer lead times are cut, not refused: 20000 minutes is stored as 10080.
    return store::store_set_event_remind(s, id, std::min(minutes, kMaxRemind));
  });
}

Envelope ai_event_mute(AppState& state, std::string id, bool muted) {
  return change_one(state, id, "event mute", [&](const store::MailStore& s) {
    return store::store_set_event_muted(s, id, muted);
  });
}

Envelope ai_event_confirm(AppState& state, std::string id, bool confirmed) {
  return change_one(state, id, "event confirm", [&](const store::MailStore& s) {
    return store::store_set_event_confirmed(s, id, confirmed);
  });
}

Envelope ai_schedule_scan_message(AppState& state, std::string messageId) {
  const std::string_view id = text::trim(messageId);
  if (id.empty()) return invalid(kMessageIdEmpty);
  auto guard = state.store.lock();
  if (!guard) return busy();
  const store::MailStore& store = **guard;
  auto raw = store::store_get_message_raw(store, id);
  if (!raw) return event_storage_failure("schedule scan", raw.error());
  // Two levels are tested: the outer result is a failed read, the inner one a message whose raw
  // source is not stored, which gets its own NOT_FOUND answer.
  if (!*raw) return Envelope::failure(AppError("NOT_FOUND", "邮件原文未下载"));
  // Views the raw bytes without copying them, so `raw` must outlive the parse.
  const std::string_view source(reinterpret_cast<const char*>((*raw)->data()), (*raw)->size());
  auto stored = mail::parse_ics_invite(store, id, source, now_seconds());
  if (!stored) return event_storage_failure("schedule scan", stored.error());
  return Envelope::success(*stored);
}

}  // namespace commands
}  // namespace kiv::app
