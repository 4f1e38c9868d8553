/*
 * Turns iCalendar text values into typed dates, offsets and recurrence rules, and those dates into
 * Unix seconds. ics_parse_datetime sorts a value into an all-day date, a known instant or a
 * wall-clock time; to_unix then resolves it, asking zone_offset for the offset where the text gave
 * none. Wall-clock arithmetic first treats the fields as UTC through as_utc and then subtracts the
 * offset. Named zones are not looked up: they are read by the rules of the machine's zone and the
 * result is marked approximate.
 */
#include "mail-core/schedule/ics.h"

#include <date/date.h>
#include <date/tz.h>

#include <chrono>
#include <cstdio>
#include <limits>

#include "mail-core/content/sanitize_text.h"

namespace kiv::mail {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Callers must have checked the text with all_digits and keep it short; the longest piece passed
// here is a four-digit year, so int cannot overflow.
int digits(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Decimal digits with one optional leading plus sign, fitting 32 bits.
std::optional<uint32_t> read_u32(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Testing after each digit keeps v far below the 64-bit limit, so a digit string of any length
    // is refused rather than wrapped.
    if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

std::optional<int64_t> days_from_civil(int y, int m, int d) {
  date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(m)},
                           date::day{static_cast<unsigned>(d)}};
  // The ranges are tested on the plain ints because the date types store month and day in a single
  // byte, where month 257 would turn into 1. ymd.ok() then catches days the month lacks, such as
  // 30 February.
  if (m < 1 || m > 12 || d < 1 || d > 31 || !ymd.ok()) return std::nullopt;
  return date::sys_days(ymd).time_since_epoch().count();
}

// Reads the fields as if they were UTC, so 1970-01-02 01:00:00 gives 86400 + 3600 = 90000. The
// date must exist, since the optional is dereferenced without a test; read_date ensures that for
// parsed values. A second of 60 simply runs over into the next minute.
int64_t as_utc(const IcsDateTime& t) {
  return *days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 +
         t.second;
}

std::optional<ics_time::Date> read_date(std::string_view s) {
  if (s.size() != 8 || !all_digits(s)) return std::nullopt;
  ics_time::Date d{digits(s.substr(0, 4)), digits(s.substr(4, 2)), digits(s.substr(6, 2))};
  if (!days_from_civil(d.year, d.month, d.day)) return std::nullopt;
  return d;
}

// Accepts exactly YYYYMMDDTHHMMSS; a trailing "Z" must already be removed by the caller.
std::optional<IcsDateTime> read_date_time(std::string_view s) {
  if (s.size() != 15 || s[8] != 'T' || !all_digits(s.substr(0, 8)) || !all_digits(s.substr(9))) {
    return std::nullopt;
  }
  auto d = read_date(s.substr(0, 8));
  if (!d) return std::nullopt;
  IcsDateTime t{d->year,
                d->month,
                d->day,
                digits(s.substr(9, 2)),
                digits(s.substr(11, 2)),
                digits(s.substr(13, 2))};
  if (t.hour > 23 || t.minute > 59 || t.second > 60) return std::nullopt;  // 60: leap second
  return t;
}

// An empty name means the zone the system is set to. The returned pointer belongs to the library's
// zone database and must not be freed.
const date::time_zone* machine_zone(std::string_view name) {
  try {
    if (!name.empty()) return date::locate_zone(name);
    return date::current_zone();
  } catch (const std::exception&) {
    return nullptr;  // no zone rules: read as UTC
  }
}

std::optional<int32_t> zone_offset(std::string_view machine, std::string_view zone,
                                   const IcsDateTime& t) {
  // An offset written in the zone name itself wins over any zone rules. Other names have no effect
  // on the result, which then comes from the machine's zone.
  if (auto fixed = ics_fixed_offset(zone)) return fixed;
  const date::time_zone* tz = machine_zone(machine);
  if (!tz) return 0;
  date::local_seconds local{std::chrono::seconds{as_utc(t)}};
  date::local_info info;
  try {
    info = tz->get_info(local);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // A local time can occur once, twice or not at all. When clocks go back from +02:00 to +01:00,
  // 02:30 occurs twice and 7200 is chosen. When clocks go forward, the skipped times have no
  // offset and give nothing.
  switch (info.result) {
    case date::local_info::unique:
      return static_cast<int32_t>(info.first.offset.count());
    case date::local_info::ambiguous:
      // The earlier instant is the reading with the larger offset.
      return static_cast<int32_t>(std::max(info.first.offset, info.second.offset).count());
    default:
      return std::nullopt;
  }
}

std::optional<IcsInstant> to_unix(std::string_view machine, const IcsTime& time) {
  if (const auto* d = std::get_if<ics_time::Date>(&time)) {
    IcsDateTime midnight{d->year, d->month, d->day, 0, 0, 0};
    int64_t utc = as_utc(midnight);
    auto off = zone_offset(machine, "", midnight);
    // An all-day date starts at midnight in the machine's zone. Where a clock change skips that
    // midnight, midnight UTC stands in, so a date still gets an instant while a skipped wall-clock
    // time does not.
    return IcsInstant{off ? utc - *off : utc, true, false};
  }
  // The offset was already subtracted while parsing and is kept for the label only, so it must not
  // be applied again.
  if (const auto* u = std::get_if<ics_time::Utc>(&time)) return IcsInstant{u->unix, false, false};
  const auto& l = std::get<ics_time::Local>(time);
  auto off = zone_offset(machine, l.zone, l.date_time);
  if (!off) return std::nullopt;
  return IcsInstant{as_utc(l.date_time) - *off, false, !l.zone.empty()};
}

// The media type of a Content-Type value: type and subtype tokens.
std::optional<std::string> media_type(std::string_view value) {
  // Parameters are cut off first, so "Text/Calendar; charset=utf-8" becomes "text/calendar". A
  // type without a slash is returned alone, while an empty or malformed token on either side gives
  // nothing.
  std::string_view v = value.substr(0, value.find(';'));
  auto is_token = [](std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
      auto u = static_cast<unsigned char>(c);
      if (u <= 0x20 || u >= 0x7F ||
          std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos) {
        return false;
      }
    }
    return true;
  };
  size_t slash = v.find('/');
  std::string_view type = text::trim(v.substr(0, slash));
  if (!is_token(type)) return std::nullopt;
  if (slash == std::string_view::npos) return text::ascii_lower(type);
  std::string_view sub = text::trim(v.substr(slash + 1));
  if (!is_token(sub)) return std::nullopt;
  return text::ascii_lower(type) + "/" + text::ascii_lower(sub);
}

}  // namespace

bool is_calendar_part(const MimeHeaders& headers) {
  for (const auto& [name, value] : headers) {
    if (!text::equals_ignore_ascii_case(name, "content-type")) continue;
    // The first Content-Type header decides, even when it cannot be read; later ones are not
    // consulted.
    auto type = media_type(value);
    return type && *type == "text/calendar";
  }
  return false;
}

std::optional<IcsParam> ics_next_list_item(std::string_view& rest) {
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    std::string_view piece = rest.substr(0, semi);
    // rest moves on before the piece is examined, so skipped pieces are consumed too and the loop
    // must end.
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = text::trim(piece.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    // The name ends up in ASCII upper case, which is why ics_parse_datetime can compare it with
    // "TZID" exactly.
    std::string name = text::ascii_lower(text::trim(piece.substr(0, eq)));
    for (char& c : name) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return IcsParam{std::move(name), std::string(value)};
  }
  return std::nullopt;
}

std::vector<IcsParam> ics_params(std::string_view text) {
  std::vector<IcsParam> out;
  while (auto p = ics_next_list_item(text)) out.push_back(std::move(*p));
  return out;
}

bool ics_is_date_value(const std::vector<IcsParam>& params) {
  for (const auto& p : params) {
    if (text::equals_ignore_ascii_case(p.name, "VALUE") &&
        text::equals_ignore_ascii_case(p.value, "DATE"))
      return true;
  }
  return false;
}

std::optional<IcsTime> ics_parse_datetime(std::string_view value,
                                          const std::vector<IcsParam>& params, bool is_date) {
  value = text::trim(value);
  if (value.empty()) return std::nullopt;
  // Eight bare digits count as a date even without VALUE=DATE. With is_date set, a value that
  // carries a time gives nothing rather than being shortened.
  if (is_date || (value.size() == 8 && all_digits(value))) {
    if (auto d = read_date(value)) return *d;
    return std::nullopt;
  }
  // A trailing "Z" settles the zone, so TZID is not looked at in that case.
  bool utc = value.back() == 'Z';
  if (utc) value.remove_suffix(1);
  auto t = read_date_time(value);
  if (!t) return std::nullopt;
  if (utc) return ics_time::Utc{as_utc(*t), 0};
  for (const auto& p : params) {
    if (p.name != "TZID") continue;
    // A TZID that is itself an offset yields a fixed instant: 12:00 with "+0200" is stored as
    // 10:00 UTC with offset 7200. Other names are kept as text for zone_offset to deal with later,
    // and the first TZID decides.
    if (auto off = ics_fixed_offset(p.value)) return ics_time::Utc{as_utc(*t) - *off, *off};
    return ics_time::Local{*t, p.value};
  }
  return ics_time::Local{*t, ""};
}

// Reads forms such as "+0200", "UTC+02:00" and "GMT-5:30", the last giving -(5 * 3600 + 30 * 60) =
// -19800. Without a colon exactly four digits are needed. A bare "UTC" has no sign left after the
// prefix and gives nothing.
std::optional<int32_t> ics_fixed_offset(std::string_view tzid) {
  std::string_view s = text::trim(tzid);
  if (s.size() > 2 && (s.starts_with("UTC") || s.starts_with("GMT"))) s.remove_prefix(3);
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return std::nullopt;
  int sign = s[0] == '-' ? -1 : 1;
  s.remove_prefix(1);
  std::string_view hours;
  std::string_view minutes;
  size_t colon = s.find(':');
  if (colon != std::string_view::npos) {
    hours = s.substr(0, colon);
    minutes = s.substr(colon + 1);
    auto bad = [](std::string_view p) { return p.empty() || p == "+" || p == "-"; };
    if (bad(hours) || bad(minutes)) return std::nullopt;
  } else {
    if (s.size() != 4) return std::nullopt;
    hours = s.substr(0, 2);
    minutes = s.substr(2, 2);
  }
  auto h = read_u32(hours);
  auto m = read_u32(minutes);
  if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
  // The cast comes before the multiplication so that a negative sign is applied in signed
  // arithmetic.
  return sign * static_cast<int32_t>(*h * 3600 + *m * 60);
}

std::optional<int32_t> ics_zone_offset(std::string_view zone, const IcsDateTime& local) {
  return zone_offset("", zone, local);
}

std::optional<int32_t> ics_zone_offset_in(std::string_view machine, std::string_view zone,
                                          const IcsDateTime& local) {
  // An empty machine name becomes "UTC" here, because zone_offset would take it to mean the
  // system's own zone.
  return zone_offset(machine.empty() ? "UTC" : machine, zone, local);
}

std::optional<IcsInstant> ics_time_to_unix(const IcsTime& time) { return to_unix("", time); }

std::optional<IcsInstant> ics_time_to_unix_in(std::string_view machine, const IcsTime& time) {
  return to_unix(machine.empty() ? "UTC" : machine, time);
}

// Dates give "floating", while a wall-clock time without a zone gives an empty string.
// invite_event builds event keys from this text, so changing it changes the keys of events without
// a UID.
std::string ics_timezone_label(const IcsTime& time) {
  if (std::holds_alternative<ics_time::Date>(time)) return "floating";
  if (const auto* u = std::get_if<ics_time::Utc>(&time)) {
    int64_t off = u->offset;
    char sign = off < 0 ? '-' : '+';
    // The sign is split off first so that division works on the magnitude: -19800 prints as
    // "-05:30".
    if (off < 0) off = -off;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, static_cast<int>(off / 3600),
                  static_cast<int>(off % 3600 / 60));
    return buf;
  }
  return std::get<ics_time::Local>(time).zone;
}

std::string ics_unescape_text(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    // A lone backslash at the end is kept as it is.
    if (c != '\\' || i + 1 >= value.size()) {
      out += c;
      continue;
    }
    char n = value[i + 1];
    if (n == ',' || n == ';' || n == '\\') {
      out += n;
    } else if (n == 'n' || n == 'N') {
      out += '\n';
    } else {
      out += c;
      out += n;
    }
    // Skips the character after the backslash, so an escaped backslash followed by "n" stays a
    // backslash and an "n" and does not become a line break.
    ++i;
  }
  return out;
}

std::optional<uint8_t> ics_parse_weekday(std::string_view& rest) {
  static constexpr std::string_view kDays[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = text::trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    // Drops a leading ordinal, so "2MO" and "-1FR" read as plain Monday and Friday. Items made of
    // digits and signs alone name no day and are passed over.
    size_t skip = item.find_first_not_of("0123456789+-");
    if (skip == std::string_view::npos) continue;
    item.remove_prefix(skip);
    for (uint8_t d = 0; d < 7; ++d) {
      if (text::equals_ignore_ascii_case(item, kDays[d])) return d;
    }
  }
  return std::nullopt;
}

// Unknown parts are ignored, and when a part is repeated the last one counts.
// FREQ=WEEKLY;INTERVAL=0;BYDAY=MO,WE gives a weekly rule with interval 1 and days 0 and 2.
std::optional<RecurrenceRule> ics_parse_rrule(std::string_view value) {
  RecurrenceRule rule;
  enum class FreqState { Missing, Invalid, Set } freq = FreqState::Missing;
  while (!value.empty()) {
    size_t semi = value.find(';');
    std::string_view piece = value.substr(0, semi);
    value = semi == std::string_view::npos ? std::string_view{} : value.substr(semi + 1);
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name = text::ascii_lower(text::trim(piece.substr(0, eq)));
    if (name.empty()) continue;
    std::string_view v = text::trim(piece.substr(eq + 1));
    if (name == "freq") {
      freq = FreqState::Set;
      if (text::equals_ignore_ascii_case(v, "DAILY")) {
        rule.freq = Frequency::Daily;
      } else if (text::equals_ignore_ascii_case(v, "WEEKLY")) {
        rule.freq = Frequency::Weekly;
      } else if (text::equals_ignore_ascii_case(v, "MONTHLY")) {
        rule.freq = Frequency::Monthly;
      } else {
        // An unsupported frequency such as YEARLY voids the whole rule, even if an earlier FREQ
        // was readable.
        freq = FreqState::Invalid;
      }
    } else if (name == "interval") {
      auto n = read_u32(v);
      rule.interval = (n && *n > 0) ? *n : 1;
    } else if (name == "count") {
      rule.count = read_u32(v);
    } else if (name == "until") {
      rule.until = ics_date_value_to_unix(v);
    } else if (name == "byday") {
      rule.by_day.clear();
      while (auto d = ics_parse_weekday(v)) rule.by_day.push_back(*d);
    }
  }
  if (freq != FreqState::Set) return std::nullopt;
  return rule;
}

// Reads dates and zoneless times as UTC, unlike ics_time_to_unix, so an UNTIL value gives the same
// number on every machine.
std::optional<int64_t> ics_date_value_to_unix(std::string_view value) {
  auto t = ics_parse_datetime(value, {}, false);
  if (!t) return std::nullopt;
  if (const auto* d = std::get_if<ics_time::Date>(&*t)) {
    return *days_from_civil(d->year, d->month, d->day) * 86400;
  }
  if (const auto* u = std::get_if<ics_time::Utc>(&*t)) return u->unix;
  return as_utc(std::get<ics_time::Local>(*t).date_time);
}

}  // namespace kiv::mail
