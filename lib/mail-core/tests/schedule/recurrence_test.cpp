// Event ids and recurrence expansion; the expansion is checked against
// python3-dateutil's rrule in real zones across their clock changes.
#include "mail-core/schedule/recurrence.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <sstream>

namespace kiv::mail {
namespace {

store::CalendarEvent recurring(int64_t start, std::string rule) {
  store::CalendarEvent e;
  e.id = "e";
  e.start_at = start;
  e.rrule = std::move(rule);
  return e;
}

TEST(CalendarEventId, FnvOverKeyAndDecimalStart) {
  struct Case {
    std::string_view key;
    int64_t start;
    std::string_view id;
  };
  const Case cases[] = {
      {"abc", 0, "ev-fc17eb83ee07a601"},
      // The sign is part of the hashed text.
      {"", -1, "ev-07d00b07b497d12b"},
      // The save's own key: the start twice.
      {"user-1700000000", 1700000000, "ev-8531f829e9e012dd"},
  };
  for (const auto& c : cases) EXPECT_EQ(calendar_event_id(c.key, c.start), c.id) << c.key;
  EXPECT_EQ(calendar_event_id("ab", 10), calendar_event_id("ab1", 0));  // same bytes
  EXPECT_NE(calendar_event_id("ab", -1), calendar_event_id("ab", 1));
}

// Runs dateutil for one rule: the instants, dtstart first when it occurs.
std::vector<int64_t> dateutil(std::string_view zone, std::string_view local_start,
                              std::string_view rule) {
  std::ostringstream cmd;
  cmd << "/usr/bin/python3 -c '"
      << "import sys\n"
      << "from datetime import datetime\n"
      << "from zoneinfo import ZoneInfo\n"
      << "from dateutil.rrule import rrulestr\n"
      << "z = ZoneInfo(sys.argv[1])\n"
      << "s = datetime.fromisoformat(sys.argv[2]).replace(tzinfo=z)\n"
      << "print(int(s.timestamp()))\n"
      << "for d in rrulestr(sys.argv[3], dtstart=s)[:64]: print(int(d.timestamp()))\n"
      << "' " << zone << " " << local_start << " '" << rule << "'";
  std::vector<int64_t> out;
  FILE* p = popen(cmd.str().c_str(), "r");
  if (p == nullptr) return out;
  long long v = 0;
  while (std::fscanf(p, "%lld", &v) == 1) out.push_back(v);
  EXPECT_EQ(pclose(p), 0) << cmd.str();
  return out;
}

TEST(ExpandEventOccurrences, MatchesDateutilAcrossClockChanges) {
  struct Case {
    std::string_view zone;
    std::string_view start;  // local wall time
    std::string_view rule;
  };
  const Case cases[] = {
      {"Europe/Berlin", "2025-03-27T09:00:00", "FREQ=DAILY;COUNT=6"},
      // 02:30 on 30 March does not exist: it is read as 03:30.
      {"Europe/Berlin", "2025-03-28T02:30:00", "FREQ=DAILY;COUNT=5"},
      {"Europe/Berlin", "2025-10-22T09:00:00", "FREQ=WEEKLY;BYDAY=MO,WE;COUNT=7"},
      {"Europe/Berlin", "2025-10-13T08:15:00", "FREQ=WEEKLY;COUNT=4"},
      {"Europe/Berlin", "2025-03-20T18:00:00", "FREQ=DAILY;INTERVAL=3;UNTIL=20250415T000000Z"},
      {"America/New_York", "2025-03-01T10:00:00", "FREQ=WEEKLY;INTERVAL=2;UNTIL=20250501T000000Z"},
      // 01:30 on 2 November happens twice: the first one counts.
      {"America/New_York", "2025-10-31T01:30:00", "FREQ=DAILY;COUNT=4"},
      {"America/New_York", "2025-03-04T18:00:00", "FREQ=WEEKLY;BYDAY=TU,TH,SA;COUNT=10"},
      {"America/New_York", "2025-03-07T02:30:00", "FREQ=WEEKLY;BYDAY=FR,SU;COUNT=5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::string(c.start) + " " + std::string(c.rule));
    auto expected = dateutil(c.zone, c.start, c.rule);
    ASSERT_GE(expected.size(), 2u);
    const int64_t start = expected.front();
    expected.erase(expected.begin());
    const auto zone = LocalZone::named(c.zone);
    const auto event = recurring(start, std::string(c.rule));
    EXPECT_EQ(expand_event_occurrences_in(zone, event, start, 64), expected);
    // From a later instant on: the same tail, and the count still counted
    // from the start.
    const int64_t later = expected[expected.size() / 2];
    std::vector<int64_t> tail(expected.begin() + static_cast<long>(expected.size() / 2),
                              expected.end());
    EXPECT_EQ(expand_event_occurrences_in(zone, event, later, 64), tail);
    EXPECT_EQ(expand_event_occurrences_in(zone, event, start, 2),
              std::vector<int64_t>(expected.begin(), expected.begin() + 2));
  }
}

// 2025-01-31T09:00:00 in UTC.
constexpr int64_t kJan31 = 1738314000;
constexpr int64_t kDay = 86400;

TEST(ExpandEventOccurrences, MonthlyOnTheLastDayOfShortMonths) {
  const auto utc = LocalZone::named("UTC");
  auto got = expand_event_occurrences_in(utc, recurring(kJan31, "FREQ=MONTHLY;COUNT=4"), 0, 64);
  // 31 Jan, 28 Feb, 31 Mar, 30 Apr.
  EXPECT_EQ(got, (std::vector<int64_t>{kJan31, kJan31 + 28 * kDay, kJan31 + 59 * kDay,
                                       kJan31 + 89 * kDay}));
  // 2024 is a leap year: 29 February, and December carries into 2025.
  const int64_t jan31_2024 = kJan31 - 366 * kDay;
  got = expand_event_occurrences_in(utc, recurring(jan31_2024, "FREQ=MONTHLY;INTERVAL=11"), 0, 3);
  EXPECT_EQ(got, (std::vector<int64_t>{jan31_2024, jan31_2024 + 335 * kDay,
                                       jan31_2024 + 669 * kDay}));  // 31 Dec 2024, 30 Nov 2025
}

TEST(ExpandEventOccurrences, Edges) {
  const auto utc = LocalZone::named("UTC");
  struct Case {
    std::string_view what;
    std::string rule;
    int64_t not_before;
    std::size_t max;
    std::vector<int64_t> want;
  };
  const int64_t wed = kJan31 - 2 * kDay + 7 * kDay;  // Wednesday 5 Feb 2025
  const Case cases[] = {
      {"no rule: the stored start", "", kJan31 + 99 * kDay, 64, {kJan31}},
      {"yearly is no rule", "FREQ=YEARLY", kJan31 + kDay, 64, {kJan31}},
      {"count used up before not-before", "FREQ=DAILY;COUNT=3", kJan31 + 3 * kDay, 64, {}},
      {"until is inclusive",
       "FREQ=DAILY;UNTIL=20250202T090000Z",
       0,
       64,
       {kJan31, kJan31 + kDay, kJan31 + 2 * kDay}},
      {"1200 steps at most", "FREQ=DAILY", kJan31 + 1199 * kDay, 64, {kJan31 + 1199 * kDay}},
      {"max zero", "FREQ=DAILY", 0, 0, {}},
      // Past year 9999 no date can be formed: the series ends, nothing wraps.
      {"huge interval", "FREQ=DAILY;INTERVAL=4294967295", 0, 64, {kJan31}},
      {"huge monthly interval", "FREQ=MONTHLY;INTERVAL=4294967295", 0, 64, {kJan31}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expand_event_occurrences_in(utc, recurring(kJan31, c.rule), c.not_before, c.max),
              c.want)
        << c.what;
  }
  // Monday and Wednesday from a Wednesday start: that week's Monday is
  // before the start and does not count towards COUNT.
  EXPECT_EQ(
      expand_event_occurrences_in(utc, recurring(wed, "FREQ=WEEKLY;BYDAY=MO,WE;COUNT=3"), 0, 64),
      (std::vector<int64_t>{wed, wed + 5 * kDay, wed + 7 * kDay}));
  // Starts at the ends of the representable range stay finite.
  for (int64_t start : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                        int64_t{253402300799}}) {
    auto got = expand_event_occurrences_in(utc, recurring(start, "FREQ=DAILY"), 0, 64);
    EXPECT_LE(got.size(), 1u);
  }
}

}  // namespace
}  // namespace kiv::mail
