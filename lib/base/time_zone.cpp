// The zone lookups of base/time.h, apart from the rest of it: they are the
// only part that needs the time zone library, and a program that does not
// call them (the console core, started for every model operation) should
// not load that library and the C++ runtime it brings.
#include <date/date.h>
#include <date/tz.h>

#include <chrono>
#include <exception>

#include "base/time.h"

namespace kiv::time {

std::optional<int> zone_offset_minutes(std::string_view zone, int64_t unix_seconds) {
  try {
    const date::time_zone* tz = date::locate_zone(zone);
    auto info = tz->get_info(date::sys_seconds(std::chrono::seconds(unix_seconds)));
    return int(info.offset.count() / 60);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int local_offset_minutes(int64_t unix_seconds) {
  try {
    const date::time_zone* tz = date::current_zone();
    auto info = tz->get_info(date::sys_seconds(std::chrono::seconds(unix_seconds)));
    return int(info.offset.count() / 60);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace kiv::time
