// The contact commands: a correspondent's profile, the contact list, the
// commitments the summarizer finds in one conversation and the user's
// actions on them. Addresses are compared ignoring ASCII case, recipient
// fields count each address they hold, and the user's own addresses (every
// account's) are never listed as contacts.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/dispatch/args.h"
#include "app/envelope.h"
#include "base/json_value.h"
#include "mail-core/content/message.h"
#include "mail-core/schedule/local_zone.h"
#include "mail-core/store/calendar.h"
#include "mail-core/store/contacts.h"
#include "platform/async_runtime.h"

namespace kiv::app {

inline constexpr std::string_view kContactsLogArea = "contacts";
inline constexpr std::string_view kAddrRequired = "地址不能为空";
inline constexpr std::string_view kAddrAndThreadRequired = "地址与线程键不能为空";
inline constexpr std::string_view kCommitmentNotFound = "承诺不存在";
inline constexpr std::string_view kContactLimitRange = "limit 需在 1–2000";
inline constexpr std::string_view kInvalidScopedThreadKey = "Invalid scoped thread key";
inline constexpr std::string_view kThreadMailboxMismatch = "Thread mailbox mismatch";
inline constexpr std::string_view kCommitmentSourceMismatch = "Commitment source mismatch";
inline constexpr std::string_view kStorageLockPoisoned = "storage lock";

inline constexpr std::uint32_t kDefaultContactLimit = 200;
inline constexpr std::uint32_t kMaxContactLimit = 2000;
inline constexpr std::uint32_t kProfileContactScan = 5000;
inline constexpr std::uint32_t kProfileThreads = 20;
inline constexpr std::size_t kProfileWeeks = 16;
inline constexpr std::int64_t kDormantSeconds = 3'888'000;  // 45 days
inline constexpr std::uint32_t kExtractionMessages = 10;
inline constexpr std::size_t kExtractionTextChars = 1000;

using CommitmentAction = Choice<"CommitmentAction", "toSchedule", "done", "dismiss">;

// The ten keys the web UI reads, the stored status last.
json::Value commitment_json(const store::Commitment& c);

// When a commitment's event starts, in the user's zone: "YYYY-MM-DD HH:MM"
// at that local time, "YYYY-MM-DD" or "YYYY/MM/DD" at 09:00 local; anything
// else (nothing, a weekday in words, seconds) at the next 09:00 local after
// `now`.
std::int64_t commitment_start_at(std::string_view due_hint, std::int64_t now,
                                 const mail::LocalZone& zone);

// The unconfirmed one-hour "llm" event of a commitment; its id follows from
// the commitment's, so scheduling again reaches the same event.
store::CalendarEvent commitment_event(const store::Commitment& c, std::int64_t start_at);

// "cm-" and the FNV-1a of contact, message id and wording.
std::string commitment_id(std::string_view contact, std::string_view message_id,
                          std::string_view what);

// The addresses of a recipient field, lower-cased, trimmed, blanks left out.
std::vector<std::string> split_recipients(std::string_view field);

// Correspondents, busiest first, then by address: senders, and each
// address of a recipient field; `own` (lower-cased) never appears.
std::vector<store::ContactStat> aggregate_contacts(
    const std::vector<store::ContactMessageRow>& rows, const std::set<std::string>& own,
    std::uint32_t limit);

struct WeeklyCount {
  std::int64_t week_start = 0;  // Monday 00:00 UTC
  std::uint32_t count = 0;

  bool operator==(const WeeklyCount&) const = default;
};

// The weeks from the latest dated message back at most 15 more, oldest
// first, empty weeks included; values that are no "YYYY-MM-DD" are skipped.
std::vector<WeeklyCount> weekly_activity(const std::vector<std::string>& days);

// The text the summarizer reads of a message: its text part as it is, else
// its HTML with the tags dropped; the first 1000 characters.
std::string thread_message_text(const mail::ParsedMessage& message);

namespace commands {

Envelope ai_commitment_action(AppState& state, std::string id, CommitmentAction action);
platform::Task<Envelope> ai_extract_commitments(AppState& state, std::string addr,
                                                std::string threadKey, std::string accountId);
Envelope ai_contact_profile(AppState& state, std::string addr, std::optional<std::int64_t> now);
Envelope ai_contacts(AppState& state, std::optional<std::uint32_t> limit);

}  // namespace commands
}  // namespace kiv::app
