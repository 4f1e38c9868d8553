/*
 * Turns clock readings into ordered hexadecimal keys and stored date texts into Unix seconds. A
 * key goes from the system clock through one shared generator, which holds its last value under a
 * mutex, to fixed-width text. A date text is trimmed and then tried against one form after
 * another; the first that reads wins.
 */
#include "mail-core/store/ids.h"

#include <chrono>

#include "base/text.h"
#include "base/time.h"

namespace kiv::store {
namespace {

// Exactly `n` ASCII digits at `pos`.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// "YYYY-MM-DD" at the start of `s`.
std::optional<time::ZonedTime> read_date(std::string_view s) {
  auto y = digits(s, 0, 4);
  auto m = digits(s, 5, 2);
  auto d = digits(s, 8, 2);
  // The digit checks come first: a day found at 8 and 9 proves at least ten characters, so
  // indexing 4 and 7 stays in range.
  if (!y || !m || !d || s[4] != '-' || s[7] != '-') return std::nullopt;
  time::ZonedTime t;
  t.year = *y;
  t.month = *m;
  t.day = *d;
  return t;
}

bool valid(const time::ZonedTime& t) {
  using namespace std::chrono;
  year_month_day ymd{year(t.year), month(static_cast<unsigned>(t.month)),
                     day(static_cast<unsigned>(t.day))};
  // Second 60 passes, as a leap second may be written so.
  return ymd.ok() && t.hour <= 23 && t.minute <= 59 && t.second <= 60;
}

// The date-time patterns without an offset, read as UTC; `sep` between
// date and time.
std::optional<std::int64_t> read_naive(std::string_view s, char sep) {
  if (s.size() != 19 || s[10] != sep || s[13] != ':' || s[16] != ':') return std::nullopt;
  auto t = read_date(s);
  auto h = digits(s, 11, 2);
  auto mi = digits(s, 14, 2);
  auto se = digits(s, 17, 2);
  if (!t || !h || !mi || !se) return std::nullopt;
  t->hour = *h;
  t->minute = *mi;
  t->second = *se;
  if (!valid(*t)) return std::nullopt;
  return t->unix_seconds();
}

}  // namespace

std::string format_time_based_id(unsigned __int128 nanos) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 31; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kHex[static_cast<unsigned>(nanos & 0xf)];
    nanos >>= 4;
  }
  return out;
}

std::string TimeBasedIds::next(unsigned __int128 clock_nanos) {
  std::lock_guard lock(mutex_);
  unsigned __int128 value = clock_nanos;
  // After 500, a reading of 500 or 300 gives 501. `started_` lets a first reading of 0 stand as 0.
  if (started_ && value <= last_) value = last_ + 1;
  started_ = true;
  last_ = value;
  return format_time_based_id(value);
}

std::string new_time_based_id() {
  static TimeBasedIds ids;
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Whole ticks only: 1234 ns becomes 12 ticks, then 1200 ns.
  auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100;
  unsigned __int128 nanos = ticks > 0 ? static_cast<unsigned __int128>(ticks) * 100 : 0;
  return ids.next(nanos);
}

std::optional<std::int64_t> parse_datetime_secs(std::string_view text) {
  std::string_view s = kiv::text::trim(text);
  if (s.empty()) return std::nullopt;
  if (auto t = time::parse_rfc3339(s)) return t->unix_seconds();
  if (auto v = read_naive(s, ' ')) return v;
  if (auto v = read_naive(s, 'T')) return v;
  // read_date looks only at the first ten characters, so the exact length is what rejects trailing
  // text.
  if (s.size() == 10) {
    if (auto t = read_date(s); t && valid(*t)) return t->unix_seconds();
  }
  return std::nullopt;
}

}  // namespace kiv::store
