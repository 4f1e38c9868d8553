/*
 * Takes calendar invitations out of a raw mail message and shapes them into event records for the
 * store. calendar_part_texts picks the fitting MIME parts, read_vevents unfolds such a text and
 * gathers the properties of each VEVENT into a PendingEvent, and invite_event resolves its times
 * and fills in the record. Values that cannot be read are dropped along the way, but an event
 * without a usable start yields no record. No state is kept between calls.
 */
#include "mail-core/schedule/invite.h"

#include <date/date.h>
#include <fmt/core.h>

#include "base/text.h"
#include "mail-core/content/mime.h"
#include "mail-core/schedule/recurrence.h"

namespace kiv::mail {
namespace {

constexpr std::size_t kDescriptionChars = 500;

std::string_view drop_one_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

template <class F>
void for_each_line(std::string_view text, F&& f) {
  // Calls f at least once, even for empty text, and a final newline leads to one more call with an
  // empty line.
  while (true) {
    const std::size_t nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

bool starts_with_ignore_case(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         text::equals_ignore_ascii_case(s.substr(0, prefix.size()), prefix);
}

// The ":" that ends the property name, outside double quotes.
std::size_t name_end(std::string_view line) {
  // Quotes matter because a parameter may hold a colon: in DTSTART;TZID="A:B":20240101 the name
  // part ends at the second colon. An unclosed quote hides later colons and the line is then
  // ignored.
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == ':' && !quoted) return i;
  }
  return std::string_view::npos;
}

void apply_property(PendingEvent& event, std::string_view line) {
  const std::size_t colon = name_end(line);
  if (colon == std::string_view::npos) return;
  std::string_view value = text::trim(line.substr(colon + 1));
  // The length test keeps a value that is a single quote mark from being taken as its own pair.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  const std::string_view head = line.substr(0, colon);
  const std::size_t semi = head.find(';');
  const std::string name = text::ascii_upper(text::trim(head.substr(0, semi)));
  const auto params =
      ics_params(semi == std::string_view::npos ? std::string_view{} : head.substr(semi + 1));
  if (name == "UID") {
    event.uid = ics_unescape_text(value);
  } else if (name == "SUMMARY") {
    event.summary = ics_unescape_text(value);
  } else if (name == "LOCATION") {
    event.location = ics_unescape_text(value);
  } else if (name == "DESCRIPTION") {
    // Unescaping comes before the cut, so the limit counts decoded characters and cannot split an
    // escape.
    const std::string text = ics_unescape_text(value);
    event.description = std::string(text::take_chars(text, kDescriptionChars));
  } else if (name == "DTSTART") {
    // An unreadable DTSTART leaves an earlier start in place, whereas an unreadable DTEND or RRULE
    // clears what was set before.
    if (auto t = ics_parse_datetime(value, params, ics_is_date_value(params))) event.start = *t;
  } else if (name == "DTEND") {
    event.end = ics_parse_datetime(value, params, ics_is_date_value(params));
  } else if (name == "RRULE") {
    event.rule = ics_parse_rrule(value);
  }
}

std::optional<IcsInstant> to_instant(const IcsTime& time, std::string_view zone) {
  // The empty case must go to ics_time_to_unix, which uses the machine's zone; ics_time_to_unix_in
  // would turn it into UTC.
  return zone.empty() ? ics_time_to_unix(time) : ics_time_to_unix_in(zone, time);
}

// A calendar media type is enough by itself. Other parts must be attachments whose file name ends
// in ".ics", compared case-sensitively.
bool wanted_part(const MimePartView& part) {
  if (is_calendar_part(part.headers)) return true;
  if (!part.attachment) return false;
  const auto name = ics_part_file_name(part.headers);
  return name && name->size() > 3 && name->ends_with(".ics");
}

std::optional<std::string> name_in(std::string_view value) {
  const std::string lower = text::ascii_lower(value);
  // Positions found in the lower-case copy are used on the original, which works because ASCII
  // folding keeps the length; the name thus keeps its case. "filename=" is tried first, as the
  // shorter "name=" also occurs inside it and might match an earlier parameter. skip is the length
  // of the matched text.
  std::size_t at = lower.find("filename=");
  std::size_t skip = 9;
  if (at == std::string::npos) {
    at = lower.find("name=");
    skip = 5;
  }
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = text::trim_start(value.substr(at + skip));
  std::string name;
  if (!rest.empty() && rest.front() == '"') {
    rest.remove_prefix(1);
    name = std::string(rest.substr(0, rest.find('"')));
  } else {
    name = std::string(text::trim(rest.substr(0, rest.find(';'))));
  }
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace

// Joins folded lines and ends lines with a plain newline: "SUMMARY:Pa" followed by " ris" becomes
// "SUMMARY:Paris". One leading blank is removed per continuation, so further blanks remain part of
// the value.
std::string ics_unfold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  for_each_line(text, [&](std::string_view raw) {
    const std::string_view line = drop_one_cr(raw);
    // A line starting with a blank is kept as a line of its own while nothing has been written
    // that it could continue.
    if (!first && !line.empty() && (line.front() == ' ' || line.front() == '\t') && !out.empty()) {
      out.append(line.substr(1));
    } else {
      if (!first) out += '\n';
      out.append(line);
    }
    first = false;
  });
  return out;
}

std::vector<PendingEvent> read_vevents(std::string_view text) {
  const std::string unfolded = ics_unfold(text);
  std::vector<PendingEvent> out;
  std::optional<PendingEvent> pending;
  std::size_t nested = 0;  // open components inside the VEVENT
  for_each_line(unfolded, [&](std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() == 12 && text::equals_ignore_ascii_case(line, "BEGIN:VEVENT")) {
      // A new BEGIN:VEVENT discards an event still open, and nested must restart with it.
      pending.emplace();
      nested = 0;
      return;
    }
    if (line.size() == 10 && text::equals_ignore_ascii_case(line, "END:VEVENT")) {
      // Events without a readable start are dropped here. One whose END:VEVENT never comes is not
      // returned either.
      if (pending && pending->start) out.push_back(std::move(*pending));
      pending.reset();
      return;
    }
    if (!pending || text::is_blank(line)) return;
    // Counts components inside the event, such as VALARM, so that their DESCRIPTION does not
    // overwrite the event's own. Properties are applied only at depth zero.
    if (starts_with_ignore_case(line, "BEGIN:")) {
      ++nested;
    } else if (starts_with_ignore_case(line, "END:") && nested > 0) {
      --nested;
    } else if (nested == 0) {
      apply_property(*pending, line);
    }
  });
  return out;
}

std::string rrule_text(const RecurrenceRule& rule) {
  // The order must match the Frequency enum, whose value is the index; kDays likewise follows the
  // 0 = Monday numbering of by_day.
  static constexpr std::string_view kFreq[] = {"DAILY", "WEEKLY", "MONTHLY"};
  static constexpr std::string_view kDays[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
  std::string out = "FREQ=";
  out += kFreq[static_cast<int>(rule.freq)];
  // An interval of 1 is the default and is left out. A weekly rule with interval 2 and days 0 and
  // 2 gives "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE".
  if (rule.interval >= 2) out += fmt::format(";INTERVAL={}", rule.interval);
  if (rule.count) out += fmt::format(";COUNT={}", *rule.count);
  if (rule.until) {
    int64_t until = *rule.until;
    // Years 1 to 9999 only; anything else is written as the epoch.
    if (until < -62135596800 || until > 253402300799) until = 0;
    // Rounds down for times before 1970 too, where plain division would round towards zero. For -1
    // the day is -1 and the second 86399, which is 1969-12-31 23:59:59.
    const int64_t day = until >= 0 ? until / 86400 : -((-until + 86399) / 86400);
    const int64_t second = until - day * 86400;
    const date::year_month_day ymd{date::sys_days{date::days{day}}};
    out += fmt::format(";UNTIL={:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       second / 3600, second % 3600 / 60, second % 60);
  }
  if (!rule.by_day.empty()) {
    out += ";BYDAY=";
    for (std::size_t i = 0; i < rule.by_day.size(); ++i) {
      if (i > 0) out += ',';
      out += kDays[rule.by_day[i] % 7];
    }
  }
  return out;
}

std::optional<std::string> ics_part_file_name(const MimeHeaders& headers) {
  for (const auto& [name, value] : headers) {
    if (!text::equals_ignore_ascii_case(name, "content-type") &&
        !text::equals_ignore_ascii_case(name, "content-disposition")) {
      continue;
    }
    // Headers are tried in message order; one that holds no name does not end the search.
    if (auto found = name_in(value)) return found;
  }
  return std::nullopt;
}

std::vector<std::string> calendar_part_texts(std::string_view raw) {
  std::vector<std::string> out;
  auto parts = list_message_parts(raw, wanted_part);
  if (!parts) return out;
  for (auto& part : *parts) {
    // Tests again, so that only matching parts give text whatever list_message_parts hands back.
    if (!wanted_part(part)) continue;
    switch (part.kind) {
      case MimePartView::Kind::Text:
        out.push_back(std::move(part.content));
        break;
      case MimePartView::Kind::Attached:
        out.push_back(text::utf8_lossy(part.content));
        break;
      case MimePartView::Kind::Opaque:
        break;  // yields no events
    }
  }
  return out;
}

std::optional<store::CalendarEvent> invite_event(const PendingEvent& pending,
                                                 std::string_view message_id, int64_t now,
                                                 std::string_view zone) {
  if (!pending.start) return std::nullopt;
  const auto start = to_instant(*pending.start, zone);
  if (!start) return std::nullopt;
  store::CalendarEvent e;
  e.start_at = start->unix;
  std::optional<IcsInstant> end;
  if (pending.end) end = to_instant(*pending.end, zone);
  // Without an end, or with one that cannot be resolved, an all-day event lasts a day and a timed
  // one an hour.
  e.end_at = end ? end->unix : start->unix + (start->all_day ? 86400 : 3600);
  std::string key;
  if (!text::is_blank(pending.uid)) {
    key = pending.uid;
  } else {
    const std::string label = ics_timezone_label(*pending.start);
    const bool date_start = std::holds_alternative<ics_time::Date>(*pending.start);
    // Without a UID the key is made from title and zone label, such as "gen-Standup-+02:00"; an
    // untitled all-day event gets "gen-floating". The start time goes into the id separately, on
    // the next step.
    key = !pending.summary.empty() || !date_start
              ? "gen-" + std::string(text::trim(pending.summary)) + "-" + label
              : "gen-" + label;
  }
  e.id = calendar_event_id(key, e.start_at);
  e.title = pending.summary;
  e.all_day = start->all_day;
  e.location = pending.location;
  e.description = pending.description;
  if (pending.rule) e.rrule = rrule_text(*pending.rule);
  e.source = "ics";
  e.source_message = std::string(message_id);
  e.confidence = 100;
  e.confirmed = true;
  e.remind_minutes = 15;
  e.muted = false;
  // Only the start decides this flag; an end read in the machine's zone does not set it.
  e.approximate = start->approximate;
  e.created_at = now;
  return e;
}

}  // namespace kiv::mail
