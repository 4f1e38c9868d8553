// Building blocks for reading iCalendar (RFC 5545) data that arrives in mail:
// calendar-part detection, property parameters, DATE/DATE-TIME values with
// their zones, TEXT unescaping and the RRULE subset the calendar supports.
// Lenient by design: every unreadable value gives nothing instead of an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kiv::mail {

struct IcsParam {
  std::string name;  // ASCII upper case
  std::string value;
  bool operator==(const IcsParam&) const = default;
};

struct IcsDateTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  bool operator==(const IcsDateTime&) const = default;
};

namespace ics_time {
// An all-day value.
struct Date {
  int year = 1970;
  int month = 1;
  int day = 1;
  bool operator==(const Date&) const = default;
};
// An instant with the offset east of UTC that the text carried.
struct Utc {
  int64_t unix = 0;
  int32_t offset = 0;
  bool operator==(const Utc&) const = default;
};
// A wall-clock time in a named zone, or floating when `zone` is empty.
struct Local {
  IcsDateTime date_time;
  std::string zone;
  bool operator==(const Local&) const = default;
};
}  // namespace ics_time

using IcsTime = std::variant<ics_time::Date, ics_time::Utc, ics_time::Local>;

struct IcsInstant {
  int64_t unix = 0;
  bool all_day = false;
  bool approximate = false;  // a named zone read as the machine's zone
  bool operator==(const IcsInstant&) const = default;
};

enum class Frequency { Daily, Weekly, Monthly };

struct RecurrenceRule {
  Frequency freq = Frequency::Daily;
  uint32_t interval = 1;
  std::optional<uint32_t> count;
  std::optional<int64_t> until;
  std::vector<uint8_t> by_day;  // 0 = Monday .. 6 = Sunday, as written
  bool operator==(const RecurrenceRule&) const = default;
};

using MimeHeaders = std::vector<std::pair<std::string, std::string>>;  // name, value

bool is_calendar_part(const MimeHeaders& headers);

// One step over the parameter text of a property: consumes pieces from
// `rest` (split at ";") up to and including the next one that reads as a
// pair; nothing when the text is used up.
std::optional<IcsParam> ics_next_list_item(std::string_view& rest);
std::vector<IcsParam> ics_params(std::string_view text);

bool ics_is_date_value(const std::vector<IcsParam>& params);
std::optional<IcsTime> ics_parse_datetime(std::string_view value,
                                          const std::vector<IcsParam>& params, bool is_date);
std::optional<int32_t> ics_fixed_offset(std::string_view tzid);
std::optional<int32_t> ics_zone_offset(std::string_view zone, const IcsDateTime& local);
std::optional<IcsInstant> ics_time_to_unix(const IcsTime& time);
std::string ics_timezone_label(const IcsTime& time);
std::string ics_unescape_text(std::string_view value);
std::optional<RecurrenceRule> ics_parse_rrule(std::string_view value);
std::optional<int64_t> ics_date_value_to_unix(std::string_view value);
// One step over comma-separated BYDAY items: the next weekday, skipping items
// that name none; nothing when `rest` is used up.
std::optional<uint8_t> ics_parse_weekday(std::string_view& rest);

// The same readings with the machine's zone given by its IANA name (tests).
std::optional<int32_t> ics_zone_offset_in(std::string_view machine_zone, std::string_view zone,
                                          const IcsDateTime& local);
std::optional<IcsInstant> ics_time_to_unix_in(std::string_view machine_zone, const IcsTime& time);

}  // namespace kiv::mail
