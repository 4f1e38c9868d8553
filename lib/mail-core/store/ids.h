// Identifiers of queued server operations and the reading of stored date
// texts as Unix seconds.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::store {

// Nanoseconds since 1970 as 32 lower-case hexadecimal digits, zero-padded,
// so identifiers compare as text in the order of their values.
std::string format_time_based_id(unsigned __int128 nanos);

// Hands out time-based values that never repeat and never go back within
// one generator: a clock reading not above the last value gives last + 1,
// so a batch written within one clock tick does not collide on its keys.
class TimeBasedIds {
 public:
  // `clock_nanos` is the clock in nanoseconds since 1970 (0 before 1970).
  std::string next(unsigned __int128 clock_nanos);

 private:
  std::mutex mutex_;
  bool started_ = false;
  unsigned __int128 last_ = 0;
};

// The identifier of a new queued operation: the system clock at 100 ns
// resolution through the process-wide generator. Safe on any thread.
std::string new_time_based_id();

// The Unix seconds of a stored date text: RFC 3339 (converted to UTC),
// "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DDTHH:MM:SS" read as UTC, or
// "YYYY-MM-DD" as midnight UTC; white space around is ignored. Fractions
// are dropped; anything else gives no value.
std::optional<std::int64_t> parse_datetime_secs(std::string_view text);

}  // namespace kiv::store
