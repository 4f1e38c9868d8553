// The iCalendar readers on arbitrary lines: "NAME;PARAMS:VALUE" split the way
// the invitation reader splits property lines.
#include <cstdint>
#include <string>
#include <string_view>

#include "mail-core/schedule/ics.h"

// Cuts the input into lines, and each line at its first colon into a head (name and parameters)
// and a value, which go to the calendar readers. No result is checked, so a run fails only when a
// reader itself crashes or trips a sanitizer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    size_t nl = input.find('\n');
    std::string_view line = input.substr(0, nl);
    // The last line empties the input and every other pass removes at least its newline, so the
    // loop ends.
    input = nl == std::string_view::npos ? std::string_view{} : input.substr(nl + 1);
    size_t colon = line.find(':');
    std::string_view head = line.substr(0, colon);
    // Without a colon the whole line serves as both head and value, so the value readers still get
    // it.
    std::string_view value = colon == std::string_view::npos ? line : line.substr(colon + 1);
    size_t semi = head.find(';');
    auto params =
        kiv::mail::ics_params(semi == std::string_view::npos ? "" : head.substr(semi + 1));
    bool is_date = kiv::mail::ics_is_date_value(params);
    if (auto t = kiv::mail::ics_parse_datetime(value, params, is_date)) {
      kiv::mail::ics_time_to_unix_in("Europe/Berlin", *t);
      kiv::mail::ics_time_to_unix(*t);
      kiv::mail::ics_timezone_label(*t);
    }
    kiv::mail::ics_fixed_offset(value);
    kiv::mail::ics_unescape_text(value);
    kiv::mail::ics_parse_rrule(value);
    kiv::mail::ics_date_value_to_unix(value);
    kiv::mail::is_calendar_part({{std::string(head), std::string(value)}});
  }
  return 0;
}
