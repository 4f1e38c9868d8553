// Calendar event identifiers and the occurrences of a recurring event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mail-core/schedule/local_zone.h"
#include "mail-core/store/calendar.h"

namespace kiv::mail {

// "ev-" and the FNV-1a hash of `key` followed by the decimal `start`, so
// reading or saving the same thing again reaches the same row.
std::string calendar_event_id(std::string_view key, int64_t start);

// The instants of the event's rule at or after `not_before`, at most `max`,
// in the order the rule makes them; the stored start alone when the rule
// does not parse. Dates and the time of day are those of the start in
// `zone`; at most 1200 rule steps are looked at.
std::vector<int64_t> expand_event_occurrences(const store::CalendarEvent& event, int64_t not_before,
                                              std::size_t max);
std::vector<int64_t> expand_event_occurrences_in(const LocalZone& zone,
                                                 const store::CalendarEvent& event,
                                                 int64_t not_before, std::size_t max);

}  // namespace kiv::mail
