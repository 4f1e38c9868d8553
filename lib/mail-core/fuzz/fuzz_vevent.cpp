// The VEVENT reader on arbitrary calendar text, and each event it keeps
// turned into a stored event the way an invitation is.
#include <cstdint>
#include <string>
#include <string_view>

#include "mail-core/schedule/invite.h"
#include "mail-core/schedule/recurrence.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  static const kiv::mail::LocalZone berlin = kiv::mail::LocalZone::named("Europe/Berlin");
  for (const auto& pending : kiv::mail::read_vevents(input)) {
    auto event = kiv::mail::invite_event(pending, "m1", 0, "Europe/Berlin");
    if (!event) continue;
    kiv::mail::expand_event_occurrences_in(berlin, *event, event->start_at, 64);
  }
  return 0;
}
