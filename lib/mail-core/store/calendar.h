// Commitments and calendar events that the contact and calendar features
// derive from mail. Event writes never undo what the user decided about an
// event (confirmation, reminder lead time, muting).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail-core/store/mail_store.h"

namespace kiv::store {

// Status texts of a commitment as stored.
namespace commitment_status {
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kDismissed = "dismissed";
inline constexpr std::string_view kScheduled = "scheduled";  // `derived_event_id` names the event
}  // namespace commitment_status

// A promise found in a contact's mail; `who` is "them" or "me".
struct Commitment {
  std::string id{};
  std::string contact_addr{};
  std::string message_id{};
  std::string who{};
  std::string what{};
  std::string due_hint{};
  std::uint8_t confidence = 0;  // percent
  std::string status{};
  std::string derived_event_id{};
  std::int64_t created_at = 0;

  bool operator==(const Commitment&) const = default;
};

// A calendar event from an invitation ("ics"), a model ("llm") or the
// user ("user"). Times are Unix seconds.
struct CalendarEvent {
  std::string id{};
  std::string title{};
  std::int64_t start_at = 0;
  std::optional<std::int64_t> end_at{};
  bool all_day = false;
  std::string location{};
  std::string description{};
  std::string rrule{};
  std::string source{};
  std::string source_message{};
  std::uint8_t confidence = 100;  // percent
  bool confirmed = false;         // only confirmed events raise reminders
  std::uint32_t remind_minutes = 15;
  bool muted = false;
  bool approximate = false;  // the time zone was only approximated
  std::int64_t created_at = 0;

  bool operator==(const CalendarEvent&) const = default;
};

// Rows in the column order of the listing statements; out-of-range stored
// numbers are clamped (confidence to 0..100, negative minutes and event
// creation times to 0).
Commitment map_commitment_row(Statement& row);
CalendarEvent map_calendar_event_row(Statement& row);

// The contact's (address compared ignoring ASCII case), pending ones first,
// newest first within each group.
Result<std::vector<Commitment>> store_list_contact_commitments(const MailStore& store,
                                                               std::string_view contact_addr);
Result<std::optional<Commitment>> store_get_commitment(const MailStore& store, std::string_view id);
// An existing id changes only what, due hint, status and derived event; the
// rest keeps its first values.
Result<void> store_upsert_commitment(const MailStore& store, const Commitment& commitment);
// false when no commitment has the id.
Result<bool> store_set_commitment_status(const MailStore& store, std::string_view id,
                                         std::string_view status,
                                         std::string_view derived_event_id);

// An existing id takes the new content and keeps confirmed, remind minutes,
// muted and the creation time.
Result<void> store_upsert_calendar_event(const MailStore& store, const CalendarEvent& event);
Result<std::optional<CalendarEvent>> store_get_calendar_event(const MailStore& store,
                                                              std::string_view id);
// Earliest start first.
Result<std::vector<CalendarEvent>> store_list_message_events(const MailStore& store,
                                                             std::string_view message_id);
Result<std::vector<CalendarEvent>> store_list_events_between(const MailStore& store,
                                                             std::int64_t from, std::int64_t until,
                                                             std::uint32_t limit);
// Confirmed, unmuted events whose reminder time (start minus the lead time)
// lies in (lower, upper], earliest start first.
Result<std::vector<CalendarEvent>> store_list_due_reminders(const MailStore& store,
                                                            std::int64_t upper, std::int64_t lower,
                                                            std::uint32_t limit);
// Each answers whether a row has the id.
Result<bool> store_set_event_muted(const MailStore& store, std::string_view id, bool muted);
Result<bool> store_set_event_confirmed(const MailStore& store, std::string_view id, bool confirmed);
Result<bool> store_set_event_remind(const MailStore& store, std::string_view id,
                                    std::uint32_t minutes);
Result<bool> store_delete_event(const MailStore& store, std::string_view id);

}  // namespace kiv::store
