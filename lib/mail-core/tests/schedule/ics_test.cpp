/*
 * Checks the iCalendar building blocks one at a time: recognising a calendar part, splitting
 * parameters, and reading times, offsets, text and recurrence rules. Parameters are read first,
 * because their TZID and VALUE decide how a date-time is understood. The parsed time is a date, a
 * UTC instant with its offset, or a local time with a zone name, and a later step turns it into
 * Unix seconds. Tests that depend on the machine's zone pass one by name, so results do not vary
 * with the host.
 */
#include "mail-core/schedule/ics.h"

#include <gtest/gtest.h>

namespace kiv::mail {
namespace {

constexpr int64_t k20240315_0930 = 1710495000;  // 2024-03-15T09:30:00Z

TEST(Ics, CalendarParts) {
  EXPECT_TRUE(is_calendar_part({{"Content-Type", "TEXT/Calendar; method=REQUEST"}}));
  EXPECT_TRUE(is_calendar_part({{"content-type", " text / calendar "}}));
  EXPECT_FALSE(is_calendar_part({{"Content-Type", "text/plain; name=invite.ics"}}));
  EXPECT_FALSE(is_calendar_part({{"Content-Disposition", "attachment"}}));
  // The first Content-Type header decides; a later one is not consulted.
  EXPECT_FALSE(
      is_calendar_part({{"Content-Type", "text/plain"}, {"Content-Type", "text/calendar"}}));
  EXPECT_FALSE(is_calendar_part({{"Content-Type", "not a type"}}));
  EXPECT_FALSE(is_calendar_part({}));
}

TEST(Ics, Parameters) {
  EXPECT_EQ(ics_params("CN=\"Ann\";ROLE=REQ-PARTICIPANT"),
            (std::vector<IcsParam>{{"CN", "Ann"}, {"ROLE", "REQ-PARTICIPANT"}}));
  // An entry without '=' is dropped, names are trimmed and upper-cased, and repeated quotes around
  // a value all go.
  EXPECT_EQ(ics_params("junk;tzid = Asia/Shanghai ;CN=\"\"x\"\""),
            (std::vector<IcsParam>{{"TZID", "Asia/Shanghai"}, {"CN", "x"}}));
  // Quotes do not protect a semicolon: the split already happened.
  EXPECT_EQ(ics_params("CN=\"a;b\""), (std::vector<IcsParam>{{"CN", "a"}}));
  EXPECT_TRUE(ics_is_date_value(ics_params("value=date")));
  EXPECT_FALSE(ics_is_date_value(ics_params("VALUE=DATE-TIME")));
}

TEST(Ics, DateTimes) {
  using namespace ics_time;
  const std::vector<IcsParam> none;
  EXPECT_EQ(ics_parse_datetime("20240315", ics_params("VALUE=DATE"), true),
            IcsTime(Date{2024, 3, 15}));
  EXPECT_EQ(ics_parse_datetime(" 20240315 ", none, false), IcsTime(Date{2024, 3, 15}));
  EXPECT_EQ(ics_parse_datetime("20240230", none, false), std::nullopt);
  // With the last argument true a value that has a time part is refused, whereas eight digits read
  // as a date under either setting.
  EXPECT_EQ(ics_parse_datetime("20240315T093000", none, true), std::nullopt);
  EXPECT_EQ(ics_parse_datetime("20240315T093000Z", none, false), IcsTime(Utc{k20240315_0930, 0}));
  // 09:30 at +08:00 is 01:30 UTC, hence eight hours less. The offset is kept beside the instant
  // for the label.
  EXPECT_EQ(ics_parse_datetime("20240315T093000", ics_params("TZID=UTC+08:00"), false),
            IcsTime(Utc{k20240315_0930 - 8 * 3600, 28800}));
  // A zone name is stored, not resolved, so no instant exists yet.
  EXPECT_EQ(ics_parse_datetime("20240315T093000", ics_params("TZID=Asia/Shanghai"), false),
            IcsTime(Local{{2024, 3, 15, 9, 30, 0}, "Asia/Shanghai"}));
  EXPECT_EQ(ics_parse_datetime("20240315T093000", none, false),
            IcsTime(Local{{2024, 3, 15, 9, 30, 0}, ""}));
  EXPECT_EQ(ics_parse_datetime("20240315T0930", none, false), std::nullopt);
  EXPECT_EQ(ics_parse_datetime("20240315T093000ZZ", none, false), std::nullopt);
  EXPECT_EQ(ics_parse_datetime("20240315T253000", none, false), std::nullopt);
  EXPECT_EQ(ics_parse_datetime("", none, false), std::nullopt);
}

// A sign, hours and minutes are needed, and the prefix must be upper-case. "UTC-05:30" gives -(5 *
// 3600 + 30 * 60) = -19800.
TEST(Ics, FixedOffsets) {
  const std::pair<const char*, std::optional<int32_t>> cases[] = {
      {"UTC+08:00", 28800},
      {"GMT+8:00", 28800},
      {"+0800", 28800},
      {"+08:00", 28800},
      {"UTC-05:30", -19800},
      {" -0000 ", 0},
      {"UTC", std::nullopt},
      {"+8", std::nullopt},
      {"+24:00", std::nullopt},
      {"+08:60", std::nullopt},
      {"utc+08:00", std::nullopt},
      {"+:30", std::nullopt},
      {"++:30", std::nullopt},
      {"+08:", std::nullopt},
      {"+0\xC3\xA9", std::nullopt},
      {"Asia/Shanghai", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ics_fixed_offset(text), expected) << text;
}

TEST(Ics, ZoneOffsetsAtClockChanges) {
  // Berlin: 2024-03-31 02:30 does not exist; 2024-10-27 02:30 occurs twice.
  EXPECT_EQ(ics_zone_offset_in("Europe/Berlin", "", {2024, 3, 31, 2, 30, 0}), std::nullopt);
  // For a time that occurs twice the first one counts, still on summer time at +2 hours.
  EXPECT_EQ(ics_zone_offset_in("Europe/Berlin", "", {2024, 10, 27, 2, 30, 0}), 7200);
  EXPECT_EQ(ics_zone_offset_in("Europe/Berlin", "", {2024, 1, 10, 12, 0, 0}), 3600);
  // A fixed offset is applied directly, so the gap in the machine's zone does not matter.
  EXPECT_EQ(ics_zone_offset_in("Europe/Berlin", "+05:30", {2024, 3, 31, 2, 30, 0}), 19800);
  // A named zone is not looked up: it is read as the machine's zone.
  EXPECT_EQ(ics_zone_offset_in("Europe/Berlin", "Asia/Shanghai", {2024, 1, 10, 12, 0, 0}), 3600);
}

TEST(Ics, Instants) {
  using namespace ics_time;
  // 09:30 read in Berlin, at +1, is 08:30 UTC. The last flag marks a result whose named zone was
  // replaced by the machine's.
  EXPECT_EQ(ics_time_to_unix_in("Europe/Berlin", Local{{2024, 3, 15, 9, 30, 0}, "Asia/Shanghai"}),
            (IcsInstant{k20240315_0930 - 3600, false, true}));
  EXPECT_EQ(ics_time_to_unix_in("Europe/Berlin", Local{{2024, 3, 15, 9, 30, 0}, ""}),
            (IcsInstant{k20240315_0930 - 3600, false, false}));
  EXPECT_EQ(ics_time_to_unix_in("Europe/Berlin", Local{{2024, 3, 31, 2, 30, 0}, ""}), std::nullopt);
  EXPECT_EQ(ics_time_to_unix_in("Europe/Berlin", Date{2024, 3, 15}),
            (IcsInstant{1710457200, true, false}));
  // Local midnight that does not exist falls back to midnight UTC.
  EXPECT_EQ(ics_time_to_unix_in("America/Havana", Date{2024, 3, 10}),
            (IcsInstant{1710028800, true, false}));
  // The instant is already UTC; its offset of 3600 must not be subtracted again.
  EXPECT_EQ(ics_time_to_unix_in("UTC", Utc{5, 3600}), (IcsInstant{5, false, false}));
  // This variant uses the host's own zone, so no exact value can be expected.
  EXPECT_TRUE(ics_time_to_unix(Date{2024, 3, 15}).has_value());
}

TEST(Ics, Labels) {
  using namespace ics_time;
  EXPECT_EQ(ics_timezone_label(Utc{0, -19800}), "-05:30");
  EXPECT_EQ(ics_timezone_label(Utc{0, 0}), "+00:00");
  EXPECT_EQ(ics_timezone_label(Utc{0, 28800}), "+08:00");
  EXPECT_EQ(ics_timezone_label(Date{2024, 1, 1}), "floating");
  EXPECT_EQ(ics_timezone_label(Local{{}, "Asia/Shanghai"}), "Asia/Shanghai");
  EXPECT_EQ(ics_timezone_label(Local{{}, ""}), "");
}

TEST(Ics, UnescapeText) {
  EXPECT_EQ(ics_unescape_text("a\\nb\\Nc"), "a\nb\nc");
  EXPECT_EQ(ics_unescape_text("a\\\\b"), "a\\b");
  // An unknown escape keeps its backslash, as does a lone one at the end.
  EXPECT_EQ(ics_unescape_text("a\\xb"), "a\\xb");
  EXPECT_EQ(ics_unescape_text("a\\,b\\;c\\"), "a,b;c\\");
  EXPECT_EQ(ics_unescape_text("  keep  "), "  keep  ");
}

TEST(Ics, RecurrenceRules) {
  // Days count from Monday as 0. The ordinal in 1FR is dropped, XX is skipped, and an interval of
  // 0 becomes 1.
  auto weekly = ics_parse_rrule("FREQ=weekly;BYDAY=MO,we,1FR,XX;INTERVAL=0");
  ASSERT_TRUE(weekly);
  EXPECT_EQ(weekly->freq, Frequency::Weekly);
  EXPECT_EQ(weekly->interval, 1u);
  EXPECT_EQ(weekly->by_day, (std::vector<uint8_t>{0, 2, 4}));
  EXPECT_EQ(ics_parse_rrule("FREQ=YEARLY"), std::nullopt);
  EXPECT_EQ(ics_parse_rrule("INTERVAL=2"), std::nullopt);
  EXPECT_EQ(ics_parse_rrule("FREQ="), std::nullopt);
  EXPECT_EQ(ics_parse_rrule("FREQ=DAILY;COUNT=abc")->count, std::nullopt);
  EXPECT_EQ(ics_parse_rrule("FREQ=DAILY;COUNT=0")->count, 0u);
  // 4294967296 is 2^32, one past the 32-bit range, so the count is left out while the rule
  // survives.
  EXPECT_EQ(ics_parse_rrule("FREQ=DAILY;COUNT=4294967296")->count, std::nullopt);
  EXPECT_EQ(ics_parse_rrule("FREQ=DAILY;INTERVAL=+3")->interval, 3u);
  EXPECT_EQ(ics_parse_rrule("FREQ=MONTHLY;UNTIL=20241231")->until, 1735603200);
  EXPECT_EQ(ics_parse_rrule("FREQ=DAILY;UNTIL=20241231T120000")->until, 1735646400);
  EXPECT_EQ(ics_parse_rrule("FREQ=DAILY;UNTIL=soon")->until, std::nullopt);
  // The last FREQ decides, so an unsupported one at the end voids the rule.
  EXPECT_EQ(ics_parse_rrule("FREQ=YEARLY;FREQ=DAILY")->freq, Frequency::Daily);
  EXPECT_EQ(ics_parse_rrule("FREQ=DAILY;FREQ=YEARLY"), std::nullopt);
  // A second BYDAY replaces the first list; it does not add to it.
  EXPECT_EQ(ics_parse_rrule("FREQ=DAILY;BYDAY=SU,-1SA;BYDAY=TU")->by_day,
            (std::vector<uint8_t>{1}));
  EXPECT_EQ(ics_parse_rrule(" freq = daily ; =x; junk")->freq, Frequency::Daily);
}

}  // namespace
}  // namespace kiv::mail
