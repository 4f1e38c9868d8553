/*
 * Makes event ids and expands a recurrence rule into instants. The expansion splits the start into
 * a local day and second, has `step_day` work out the day of each step, and joins that day with
 * the unchanged second, so the wall time holds across clock changes. Steps are computed from the
 * start, not from the step before, so a shortened month does not affect later ones.
 */
#include "mail-core/schedule/recurrence.h"

#include <date/date.h>

#include <algorithm>
#include <optional>

#include "base/digest.h"
#include "mail-core/schedule/ics.h"

namespace kiv::mail {
namespace {

// Ends rules that have neither COUNT nor UNTIL. Steps are counted from the event's start, not from
// `not_before`.
constexpr int64_t kMaxSteps = 1200;

// Months since year 0 and back; the year is kept inside the date library's
// range so that building the date cannot overflow.
std::optional<int64_t> month_day(int64_t months, unsigned wanted_day) {
  // Rounds down so that the month stays in 1 to 12: months -1 gives year -1, month 12.
  const int64_t year = months >= 0 ? months / 12 : -((-months + 11) / 12);
  const int64_t month = months - year * 12 + 1;
  if (year < -30000 || year > 30000) return std::nullopt;
  const date::year_month ym{date::year{static_cast<int>(year)},
                            date::month{static_cast<unsigned>(month)}};
  const unsigned last = static_cast<unsigned>(date::year_month_day_last{ym / date::last}.day());
  // A start on the 31st falls on the last day of a shorter month and returns to the 31st in the
  // next long one, because the caller passes the original day each time.
  const date::year_month_day ymd{ym / date::day{std::min(wanted_day, last)}};
  return date::sys_days{ymd}.time_since_epoch().count();
}

// The date of rule step `i`, or nothing when it cannot be built. Steps and
// intervals are at most 1200 and 2^32, so every product fits 64 bits.
std::optional<int64_t> step_day(const RecurrenceRule& rule, int64_t d0, int64_t i) {
  const int64_t interval = std::max<int64_t>(rule.interval, 1);
  switch (rule.freq) {
    case Frequency::Daily:
      return d0 + i * interval;
    case Frequency::Weekly: {
      if (rule.by_day.empty()) return d0 + 7 * i * interval;
      const auto n = static_cast<int64_t>(rule.by_day.size());
      // The `by_day` values are added to the Monday of the start's week, so 0 is Monday. With a
      // Wednesday start, days {0, 2} and interval 2, step 0 is the Monday before the start, step 1
      // the start itself and step 2 the Monday 14 days after the first.
      const int64_t monday =
          d0 - (date::weekday{date::sys_days{date::days{d0}}}.iso_encoding() - 1);
      return monday + 7 * interval * (i / n) + rule.by_day[static_cast<std::size_t>(i % n)];
    }
    case Frequency::Monthly: {
      const date::year_month_day start{date::sys_days{date::days{d0}}};
      const int64_t months = static_cast<int64_t>(static_cast<int>(start.year())) * 12 +
                             static_cast<unsigned>(start.month()) - 1;
      return month_day(months + i * interval, static_cast<unsigned>(start.day()));
    }
  }
  return std::nullopt;
}

}  // namespace

std::string calendar_event_id(std::string_view key, int64_t start) {
  std::string bytes(key);
  bytes += std::to_string(start);
  return "ev-" + digest::fnv1a64_hex(bytes);
}

std::vector<int64_t> expand_event_occurrences(const store::CalendarEvent& event, int64_t not_before,
                                              std::size_t max) {
  return expand_event_occurrences_in(LocalZone::machine(), event, not_before, max);
}

std::vector<int64_t> expand_event_occurrences_in(const LocalZone& zone,
                                                 const store::CalendarEvent& event,
                                                 int64_t not_before, std::size_t max) {
  const auto rule = ics_parse_rrule(event.rrule);
  // This path does not apply `not_before`: the start is returned even when it lies earlier.
  if (!rule) return {event.start_at};
  std::vector<int64_t> out;
  const auto start = zone.split(event.start_at);
  if (!start) return out;
  // The start goes through the same split and join as the steps. In an hour that occurs twice,
  // `join` picks the earlier instant, so comparing with `start_at` itself could drop the first
  // occurrence.
  const int64_t origin = zone.join(start->day, start->second).value_or(0);
  uint64_t counted = 0;
  for (int64_t i = 0; i < kMaxSteps && out.size() < max; ++i) {
    const auto day = step_day(*rule, start->day, i);
    if (!day) break;
    const auto at = zone.join(*day, start->second);
    if (!at) break;
    if (rule->until && *at > *rule->until) break;
    if (rule->count && counted >= *rule->count) break;
    if (*at < origin) continue;  // weekdays of the first week before the start
    // Counted before the `not_before` test, so past occurrences use up COUNT: a daily rule with
    // COUNT 3 and `not_before` on the third day yields one instant.
    ++counted;
    if (*at >= not_before) out.push_back(*at);
  }
  return out;
}

}  // namespace kiv::mail
