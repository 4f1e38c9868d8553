// Unix time, RFC 3339 and RFC 5322 date-times, and zone offsets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::time {

int64_t unix_seconds_now();
int64_t unix_millis_now();

// A wall-clock date-time as written, with its offset east of UTC.
struct ZonedTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
  int offset_minutes = 0;  // east of UTC is positive

  int64_t unix_seconds() const;
  int64_t unix_millis() const;  // sub-millisecond part dropped (towards the past)
};

// The wall time at `unix_seconds` with the given offset.
ZonedTime from_unix_seconds(int64_t unix_seconds, int offset_minutes = 0);
ZonedTime from_unix_millis(int64_t unix_millis, int offset_minutes = 0);

// "2024-01-02T03:04:05Z" or "...05+08:00"/"-05:30"; "Z" when the offset is zero.
std::string format_rfc3339(const ZonedTime& t);
// "2024-01-02T03:04:05.678Z" (always three fraction digits).
std::string format_rfc3339_millis(const ZonedTime& t);
std::string format_rfc3339_utc(int64_t unix_seconds);

// Date "T"/"t"/" " time with optional fraction, then "Z"/"z" or ±HH:MM.
// The whole text must match.
std::optional<ZonedTime> parse_rfc3339(std::string_view text);

// "Tue, 02 Jan 2024 03:04:05 +0000": English names, two-digit day.
std::string format_rfc5322(const ZonedTime& t);

// An RFC 5322 date-time, obsolete forms included: optional day name,
// one- or two-digit day, two-, three- or four-digit year, optional seconds,
// numeric or named zones (UT, GMT, EST ... PDT; military letters and
// "-0000" read as UTC), comments in parentheses skipped.
std::optional<ZonedTime> parse_rfc5322(std::string_view text);

// Offset of an IANA zone ("Europe/Paris") at an instant, in minutes east of
// UTC; nullopt for an unknown zone. Uses the system's tz database.
std::optional<int> zone_offset_minutes(std::string_view zone, int64_t unix_seconds);
// Offset of the machine's own zone at an instant (0 when it cannot be told).
int local_offset_minutes(int64_t unix_seconds);

}  // namespace kiv::time
