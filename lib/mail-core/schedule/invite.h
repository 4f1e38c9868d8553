// Calendar invitations in mail: the VEVENTs of text/calendar parts and of
// attached *.ics files become confirmed "ics" events of the message. Only
// what RFC 5545 puts directly in a VEVENT is read; nested components
// (VALARM and the like) cannot change the event. Text from an invitation is
// the sender's and is stored as plain text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail-core/schedule/ics.h"
#include "mail-core/store/calendar.h"
#include "mail-core/store/mail_store.h"

namespace kiv::mail {

// One VEVENT as read, before it is turned into an event.
struct PendingEvent {
  std::string uid;
  std::string summary;
  std::string location;
  std::string description;  // at most 500 characters
  std::optional<IcsTime> start;
  std::optional<IcsTime> end;
  std::optional<RecurrenceRule> rule;
  bool operator==(const PendingEvent&) const = default;
};

// Folded lines joined: a line beginning with a blank or tab continues the
// one before it, without that first character.
std::string ics_unfold(std::string_view text);
// The complete VEVENTs (those with a readable DTSTART) of one calendar text.
std::vector<PendingEvent> read_vevents(std::string_view text);
// The rule in the stored text form (FREQ, INTERVAL, COUNT, UNTIL, BYDAY).
std::string rrule_text(const RecurrenceRule& rule);
// The name of a part as its Content-Type or Content-Disposition gives it;
// nothing when neither names it.
std::optional<std::string> ics_part_file_name(const MimeHeaders& headers);
// The texts of the message's calendar parts in part order; none when the
// bytes are no message.
std::vector<std::string> calendar_part_texts(std::string_view raw);

// The stored event of one VEVENT; nothing when its start converts to no
// instant. `zone` names the machine's zone for floating and all-day times
// (empty: the machine's own).
std::optional<store::CalendarEvent> invite_event(const PendingEvent& pending,
                                                 std::string_view message_id, int64_t now,
                                                 std::string_view zone = {});

// Reads every invitation of the message and upserts its events; the
// caller holds the store lock. An id that already names an event the user
// made or a commitment produced is left alone. Returns the count stored;
// a failed read or write stops at once (earlier writes stay).
store::Result<uint32_t> parse_ics_invite(const store::MailStore& store, std::string_view message_id,
                                         std::string_view raw, int64_t now,
                                         std::string_view zone = {});

}  // namespace kiv::mail
