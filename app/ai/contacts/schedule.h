// The calendar commands of the web UI: the event list of a window and of
// one message, hand-made events and their edits, the reminder switches,
// and the scan that reads a stored message's invitations into the
// calendar. Store failures are answered as such, never as an empty
// calendar.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/envelope.h"
#include "base/json_value.h"
#include "mail-core/schedule/local_zone.h"
#include "mail-core/store/calendar.h"

namespace kiv::app {

// The sixteen keys of one event, in their fixed order.
json::Value calendar_event_json(const store::CalendarEvent& event);

// The event with `start_at` moved to `start`; a stored end moves alike.
store::CalendarEvent with_start(store::CalendarEvent event, int64_t start);

// The list of the window [from, until] at `now`, in `zone` (commands use
// the machine's).
Envelope list_events(AppState& state, int64_t now, std::optional<int64_t> from,
                     std::optional<int64_t> until, std::optional<uint32_t> limit,
                     const mail::LocalZone& zone);

namespace commands {
Envelope ai_events_list(AppState& state, std::optional<int64_t> from, std::optional<int64_t> until,
                        std::optional<uint32_t> limit);
Envelope ai_schedule_hint(AppState& state, std::string messageId);
Envelope ai_event_save(AppState& state, std::optional<std::string> id, std::string title,
                       int64_t startAt, std::optional<int64_t> endAt, std::string location,
                       std::optional<uint32_t> remindMinutes);
Envelope ai_event_delete(AppState& state, std::string id);
Envelope ai_event_set_remind(AppState& state, std::string id, uint32_t minutes);
Envelope ai_event_mute(AppState& state, std::string id, bool muted);
Envelope ai_event_confirm(AppState& state, std::string id, bool confirmed);
Envelope ai_schedule_scan_message(AppState& state, std::string messageId);
}  // namespace commands

}  // namespace kiv::app
