/*
 * Pins the date formats in both directions: Unix times with an optional offset in minutes become
 * RFC 3339 or RFC 5322 text, and text is parsed back or refused. In the tables std::nullopt marks
 * a text that must not parse. The last test covers the offset of named zones and the system clock.
 */
#include <gtest/gtest.h>

#include "base/time.h"

namespace kiv::time {
namespace {

TEST(Time, Rfc3339FormatAndParse) {
  EXPECT_EQ(format_rfc3339_utc(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339_utc(1704164645), "2024-01-02T03:04:05Z");
  // The offset changes the printed clock and not the instant: 480 minutes turn 03:04:05 into
  // 11:04:05, while -330 goes back past midnight to 21:34:05 on the day before.
  EXPECT_EQ(format_rfc3339(from_unix_seconds(1704164645, 480)), "2024-01-02T11:04:05+08:00");
  EXPECT_EQ(format_rfc3339(from_unix_seconds(1704164645, -330)), "2024-01-01T21:34:05-05:30");
  // Millisecond -1 must round down to second -1 with 999 left over, not towards zero.
  EXPECT_EQ(format_rfc3339_millis(from_unix_millis(-1)), "1969-12-31T23:59:59.999Z");

  struct Case {
    std::string text;
    std::optional<int64_t> millis;
  };
  // Digits past the millisecond are dropped, so .0019 gives 1. Before 1970 the fraction still
  // counts forwards: 23:59:59 is -1000, and .5 makes it -500. 29 February exists in 2024 but not
  // in 2023.
  const Case cases[] = {
      {"2024-01-02T03:04:05Z", 1704164645000},
      {"2024-01-02t03:04:05z", 1704164645000},
      {"2024-01-02 03:04:05+00:00", 1704164645000},
      {"2024-01-02T11:04:05.678+08:00", 1704164645678},
      {"1970-01-01T01:00:00.0019+01:00", 1},
      {"1969-12-31T23:59:59.5Z", -500},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-01-02T03:04:05", std::nullopt},
      {"2024-01-02T03:04:05Z trailing", std::nullopt},
      {"2024-1-02T03:04:05Z", std::nullopt},
      {"2024-01-02T24:00:00Z", std::nullopt},
      {"2024-01-02T03:04:05.Z", std::nullopt},
      {"2024-01-02T03:04:05+0800", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    // Stops on a mismatch, so the expected value read below is present whenever the parsed one is.
    ASSERT_EQ(t.has_value(), c.millis.has_value()) << c.text;
    if (t) {
      EXPECT_EQ(t->unix_millis(), *c.millis) << c.text;
    }
  }
  auto kept = parse_rfc3339("2024-01-02T11:04:05+08:00");
  ASSERT_TRUE(kept);
  // The parsed fields hold the local clock as written, not UTC, which lets the same text be
  // written back.
  EXPECT_EQ(kept->hour, 11);
  EXPECT_EQ(kept->offset_minutes, 480);
  EXPECT_EQ(format_rfc3339(*kept), "2024-01-02T11:04:05+08:00");
}

TEST(Time, Rfc5322FormatAndParse) {
  EXPECT_EQ(format_rfc5322(from_unix_seconds(1704164645)), "Tue, 02 Jan 2024 03:04:05 +0000");
  EXPECT_EQ(format_rfc5322(from_unix_seconds(1704164645, -300)), "Mon, 01 Jan 2024 22:04:05 -0500");

  struct Case {
    std::string text;
    std::optional<std::string> rfc3339;
  };
  // A missing weekday, missing seconds, a named zone and a trailing comment are accepted, but a
  // weekday without its comma is not. Two-digit years split by century: 24 becomes 2024 and 99
  // becomes 1999.
  const Case cases[] = {
      {"Tue, 02 Jan 2024 03:04:05 +0000", "2024-01-02T03:04:05Z"},
      {"2 Jan 2024 03:04:05 +0800", "2024-01-02T03:04:05+08:00"},
      {"tue, 2 jan 2024 03:04 -0530", "2024-01-02T03:04:00-05:30"},
      {"Tue, 02 Jan 2024 03:04:05 GMT", "2024-01-02T03:04:05Z"},
      {"Tue, 02 Jan 2024 03:04:05 PST", "2024-01-02T03:04:05-08:00"},
      {"Tue, 02 Jan 24 03:04:05 +0000", "2024-01-02T03:04:05Z"},
      {"Tue, 02 Jan 99 03:04:05 +0000", "1999-01-02T03:04:05Z"},
      {" Tue, 02 Jan 2024 03:04:05 +0000 (UTC)", "2024-01-02T03:04:05Z"},
      {"Tue, 02 Jan 2024 03:04:05 -0000", "2024-01-02T03:04:05Z"},
      {"Tue, 30 Feb 2024 03:04:05 +0000", std::nullopt},
      {"Tue, 02 Foo 2024 03:04:05 +0000", std::nullopt},
      {"Tue 02 Jan 2024 03:04:05 +0000", std::nullopt},
      {"02 Jan 2024 03:04:05 Mars", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc5322(c.text);
    ASSERT_EQ(t.has_value(), c.rfc3339.has_value()) << c.text;
    if (t) {
      EXPECT_EQ(format_rfc3339(*t), *c.rfc3339) << c.text;
    }
  }
}

TEST(Time, ZonesAndClock) {
  // 2024-07-01 and 2024-01-01 in Paris: summer and winter offsets.
  EXPECT_EQ(zone_offset_minutes("Europe/Paris", 1719792000), 120);
  EXPECT_EQ(zone_offset_minutes("Europe/Paris", 1704067200), 60);
  // India is five and a half hours ahead, which is why offsets are counted in minutes and not
  // hours.
  EXPECT_EQ(zone_offset_minutes("Asia/Kolkata", 1704067200), 330);
  EXPECT_EQ(zone_offset_minutes("Not/AZone", 0), std::nullopt);
  int64_t s = unix_seconds_now();
  int64_t ms = unix_millis_now();
  EXPECT_GT(s, 1700000000);
  // The clock is read twice, so the extra second leaves room for a small difference between the
  // readings.
  EXPECT_LE(s, ms / 1000 + 1);
}

}  // namespace
}  // namespace kiv::time
