// The one local time zone that calendar arithmetic, reminder texts and due
// hints are read in: the machine's zone, or a named one (tests). A wall
// time that a clock change skips takes the offset before the change (02:30
// in a spring-forward gap is 03:30); one that occurs twice takes the
// earlier instant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace date {
class time_zone;
}

namespace kiv::mail {

// A local calendar day (days since 1970-01-01) and a time of day in seconds.
struct LocalDayTime {
  int64_t day = 0;
  int32_t second = 0;
  bool operator==(const LocalDayTime&) const = default;
};

class LocalZone {
 public:
  // The machine's zone (UTC when it has none).
  static LocalZone machine();
  // An IANA zone; a name the rules do not know reads as UTC.
  static LocalZone named(std::string_view name);

  // Nothing for an instant outside the years 1 to 9999.
  std::optional<LocalDayTime> split(int64_t unix) const;
  std::optional<int64_t> join(int64_t day, int32_t second) const;
  // "%m-%d %H:%M"; empty when the instant is out of range.
  std::string month_day_time(int64_t unix) const;

 private:
  explicit LocalZone(const date::time_zone* zone) : zone_(zone) {}
  const date::time_zone* zone_;  // null: UTC
};

}  // namespace kiv::mail
