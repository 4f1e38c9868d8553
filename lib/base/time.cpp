/*
 * Converts between Unix time and wall-clock fields, and writes and reads those fields as RFC 3339
 * and RFC 5322 text. ZonedTime joins the two halves: its fields hold local time, so the offset is
 * added when coming from Unix time and subtracted when going back. Both parsers move a Scanner
 * left to right, stop at the first mismatch, and pass the collected fields through valid_fields
 * before returning them. The formatters make no such check and expect fields already in range.
 */
#include "base/time.h"

#include <date/date.h>
#include <fmt/format.h>

#include <charconv>
#include <chrono>

#include "base/text.h"

namespace kiv::time {

namespace {

// Sunday must come first: format_rfc5322 indexes this with the weekday's C encoding, where Sunday
// is 0.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Division rounding down instead of towards zero, so times before 1970 land on the earlier day: -1
// / 86400 gives -1, not 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The month range is tested before the cast to date::month, which keeps only a small unsigned
// value. Second 60 passes as a leap second, and ok() rejects days the month lacks, such as 30
// February.
bool valid_fields(const ZonedTime& t) {
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.hour > 23 || t.minute > 59 || t.second > 60)
    return false;
  auto ymd = date::year(t.year) / date::month(static_cast<unsigned>(t.month)) /
             date::day(static_cast<unsigned>(t.day));
  return ymd.ok();
}

std::string offset_text(int offset_minutes, bool colon) {
  // The sign is taken before dividing, because -30 / 60 is 0 and would lose it. -330 becomes
  // "-05:30".
  char sign = offset_minutes < 0 ? '-' : '+';
  int m = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  return colon ? fmt::format("{}{:02}:{:02}", sign, m / 60, m % 60)
               : fmt::format("{}{:02}{:02}", sign, m / 60, m % 60);
}

// A tiny cursor over the text being parsed.
struct Scanner {
  std::string_view s;
  size_t i = 0;

  bool done() const { return i >= s.size(); }
  // The '\0' at the end matches none of the characters the parsers look for, so eat() needs no
  // bounds test of its own.
  char peek() const { return i < s.size() ? s[i] : '\0'; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i;
    return true;
  }
  // Exactly `min`..`max` digits.
  std::optional<int> digits(size_t min, size_t max, size_t* count = nullptr) {
    size_t start = i;
    while (i < s.size() && i - start < max && s[i] >= '0' && s[i] <= '9') ++i;
    // Too few digits puts the cursor back where it was. Digits beyond `max` stay unread, so the
    // caller's next eat() fails on them.
    if (i - start < min) {
      i = start;
      return std::nullopt;
    }
    int v = 0;
    std::from_chars(s.data() + start, s.data() + i, v);
    if (count) *count = i - start;
    return v;
  }
  // White space and (nested) comments, as folding white space allows.
  void skip_cfws() {
    while (!done()) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++i;
      } else if (c == '(') {
        // The opening parenthesis is still unread here, so the loop itself raises depth to 1. In
        // "(a (b) c)" the first ')' lowers it from 2 to 1 and only the last one ends the comment.
        // A backslash hides the next character, so "\)" closes nothing.
        int depth = 0;
        while (!done()) {
          char d = s[i++];
          if (d == '\\') {
            ++i;
          } else if (d == '(') {
            ++depth;
          } else if (d == ')' && --depth == 0) {
            break;
          }
        }
      } else {
        break;
      }
    }
  }
  std::string_view word() {
    size_t start = i;
    while (i < s.size() && ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z'))) ++i;
    return s.substr(start, i - start);
  }
};

}  // namespace

int64_t unix_seconds_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

int64_t unix_millis_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t ZonedTime::unix_seconds() const {
  // Days since 1970-01-01, which is day 0. The date must be a real one, as the parsers ensure.
  auto days = date::sys_days(date::year(year) / date::month(static_cast<unsigned>(month)) /
                             date::day(static_cast<unsigned>(day)))
                  .time_since_epoch()
                  .count();
  // Removing the offset turns local time into UTC: 1970-01-01T08:00:00+08:00 is 28800 - 28800 = 0.
  return int64_t(days) * 86400 + hour * 3600 + minute * 60 + second - int64_t(offset_minutes) * 60;
}

int64_t ZonedTime::unix_millis() const { return unix_seconds() * 1000 + nanosecond / 1000000; }

ZonedTime from_unix_seconds(int64_t unix_seconds, int offset_minutes) {
  int64_t local = unix_seconds + int64_t(offset_minutes) * 60;
  // Rounding down keeps `rest` within 0..86399. For -1 at offset 0, days is -1 and rest 86399,
  // which reads 1969-12-31 23:59:59.
  int64_t days = floor_div(local, 86400);
  int64_t rest = local - days * 86400;
  date::year_month_day ymd{date::sys_days(date::days(days))};
  ZonedTime t;
  t.year = int(ymd.year());
  t.month = int(unsigned(ymd.month()));
  t.day = int(unsigned(ymd.day()));
  t.hour = int(rest / 3600);
  t.minute = int(rest / 60 % 60);
  t.second = int(rest % 60);
  t.offset_minutes = offset_minutes;
  return t;
}

ZonedTime from_unix_millis(int64_t unix_millis, int offset_minutes) {
  int64_t seconds = floor_div(unix_millis, 1000);
  ZonedTime t = from_unix_seconds(seconds, offset_minutes);
  // The remainder is 0..999 even before 1970: -1 ms is second -1 plus 999 ms, so nanosecond stays
  // non-negative.
  t.nanosecond = int(unix_millis - seconds * 1000) * 1000000;
  return t;
}

// Whole seconds only: the nanosecond field is left out of the text.
std::string format_rfc3339(const ZonedTime& t) {
  return fmt::format(
      "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", t.year, t.month, t.day, t.hour, t.minute, t.second,
      t.offset_minutes == 0 ? std::string("Z") : offset_text(t.offset_minutes, true));
}

std::string format_rfc3339_millis(const ZonedTime& t) {
  return fmt::format(
      "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}", t.year, t.month, t.day, t.hour, t.minute,
      t.second, t.nanosecond / 1000000,
      t.offset_minutes == 0 ? std::string("Z") : offset_text(t.offset_minutes, true));
}

std::string format_rfc3339_utc(int64_t unix_seconds) {
  return format_rfc3339(from_unix_seconds(unix_seconds));
}

std::optional<ZonedTime> parse_rfc3339(std::string_view text) {
  Scanner p{text};
  ZonedTime t;
  auto year = p.digits(4, 4);
  if (!year || !p.eat('-')) return std::nullopt;
  auto month = p.digits(2, 2);
  if (!month || !p.eat('-')) return std::nullopt;
  auto day = p.digits(2, 2);
  if (!day) return std::nullopt;
  if (!(p.eat('T') || p.eat('t') || p.eat(' '))) return std::nullopt;
  auto hour = p.digits(2, 2);
  if (!hour || !p.eat(':')) return std::nullopt;
  auto minute = p.digits(2, 2);
  if (!minute || !p.eat(':')) return std::nullopt;
  auto second = p.digits(2, 2);
  if (!second) return std::nullopt;
  if (p.eat('.')) {
    size_t start = p.i;
    while (!p.done() && p.peek() >= '0' && p.peek() <= '9') ++p.i;
    if (p.i == start) return std::nullopt;
    int ns = 0;
    // Fills nine places, with zeros for missing digits, so ".5" gives 500000000. Digits after the
    // ninth are accepted but dropped, which also keeps `ns` within an int.
    for (size_t k = 0; k < 9; ++k) ns = ns * 10 + (start + k < p.i ? text[start + k] - '0' : 0);
    t.nanosecond = ns;
  }
  if (p.eat('Z') || p.eat('z')) {
    t.offset_minutes = 0;
  } else {
    char sign = p.peek();
    if (sign != '+' && sign != '-') return std::nullopt;
    ++p.i;
    auto oh = p.digits(2, 2);
    if (!oh || !p.eat(':')) return std::nullopt;
    auto om = p.digits(2, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    t.offset_minutes = (sign == '-' ? -1 : 1) * (*oh * 60 + *om);
  }
  if (!p.done()) return std::nullopt;
  t.year = *year;
  t.month = *month;
  t.day = *day;
  t.hour = *hour;
  t.minute = *minute;
  t.second = *second;
  if (!valid_fields(t)) return std::nullopt;
  return t;
}

std::string format_rfc5322(const ZonedTime& t) {
  // The day name is worked out from the date, since ZonedTime doesn't store one.
  auto weekday = date::weekday(
      date::sys_days(date::year(t.year) / date::month(static_cast<unsigned>(t.month)) /
                     date::day(static_cast<unsigned>(t.day))));
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}", kDays[weekday.c_encoding()], t.day,
                     kMonths[t.month - 1], t.year, t.hour, t.minute, t.second,
                     offset_text(t.offset_minutes, false));
}

std::optional<ZonedTime> parse_rfc5322(std::string_view text) {
  Scanner p{text};
  ZonedTime t;
  p.skip_cfws();
  // Optional day name and comma.
  size_t mark = p.i;
  std::string_view name = p.word();
  // A day name must be one of the seven and be followed by a comma, but it isn't compared with the
  // date.
  if (!name.empty()) {
    bool known = false;
    for (const char* d : kDays) known = known || text::equals_ignore_ascii_case(name, d);
    if (!known) return std::nullopt;
    p.skip_cfws();
    if (!p.eat(',')) return std::nullopt;
  } else {
    p.i = mark;
  }
  p.skip_cfws();
  auto day = p.digits(1, 2);
  if (!day) return std::nullopt;
  p.skip_cfws();
  std::string_view month_name = p.word();
  int month = 0;
  for (int m = 0; m < 12; ++m)
    if (text::equals_ignore_ascii_case(month_name, kMonths[m])) month = m + 1;
  if (month == 0) return std::nullopt;
  p.skip_cfws();
  size_t year_digits = 0;
  auto year = p.digits(2, 4, &year_digits);
  if (!year) return std::nullopt;
  // Two digits pivot at 50: 49 is 2049 and 50 is 1950. Three digits count from 1900, so 124 is
  // 2024. Four digits stand as written.
  if (year_digits == 2) *year += *year < 50 ? 2000 : 1900;
  if (year_digits == 3) *year += 1900;
  p.skip_cfws();
  auto hour = p.digits(2, 2);
  if (!hour) return std::nullopt;
  p.skip_cfws();
  if (!p.eat(':')) return std::nullopt;
  p.skip_cfws();
  auto minute = p.digits(2, 2);
  if (!minute) return std::nullopt;
  p.skip_cfws();
  int second = 0;
  if (p.eat(':')) {
    p.skip_cfws();
    auto s = p.digits(2, 2);
    if (!s) return std::nullopt;
    second = *s;
  }
  p.skip_cfws();
  int offset = 0;
  char sign = p.peek();
  if (sign == '+' || sign == '-') {
    ++p.i;
    auto hhmm = p.digits(4, 4);
    // The four digits are read as one number and split by 100: "-0530" gives 530, then 5 * 60 +
    // 30, so -330 minutes.
    if (!hhmm || *hhmm % 100 > 59) return std::nullopt;
    offset = (sign == '-' ? -1 : 1) * (*hhmm / 100 * 60 + *hhmm % 100);
  } else {
    std::string_view zone = p.word();
    static const std::pair<const char*, int> kZones[] = {
        {"UT", 0},        {"GMT", 0},       {"EST", -5 * 60}, {"EDT", -4 * 60},
        {"CST", -6 * 60}, {"CDT", -5 * 60}, {"MST", -7 * 60}, {"MDT", -6 * 60},
        {"PST", -8 * 60}, {"PDT", -7 * 60}, {"UTC", 0}};
    // A single letter matches no table entry, so its offset stays 0. An empty word is not known
    // either, which makes the zone mandatory.
    bool known = zone.size() == 1;  // military zones carry no reliable meaning: UTC
    for (const auto& [z, minutes] : kZones) {
      if (text::equals_ignore_ascii_case(zone, z)) {
        known = true;
        offset = minutes;
      }
    }
    if (!known) return std::nullopt;
  }
  p.skip_cfws();
  if (!p.done()) return std::nullopt;
  t.year = *year;
  t.month = month;
  t.day = *day;
  t.hour = *hour;
  t.minute = *minute;
  t.second = second;
  t.offset_minutes = offset;
  if (!valid_fields(t)) return std::nullopt;
  return t;
}

}  // namespace kiv::time
