// The daily digest: one Chinese sentence on what the day's unread mail asks
// of the user, over every mailbox AI features may read (the mailspace,
// bound by a digest of its sorted ids). Each line holds a sender and a
// preview cut to 120 characters, on one line with prompt tags
// neutralised; the lines are fitted so "</inbox>" stays within the text
// task's cut. The model's sentence is untrusted text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "mail-ai/ai_error.h"
#include "mail-ai/assist/assist_results.h"
#include "mail-ai/assist/thread_summary.h"
#include "mail-ai/settings/core_calls.h"
#include "mail-ai/settings/settings_source.h"

namespace kiv::ai {

inline constexpr std::string_view kDigestOperation = "daily_digest";
inline constexpr std::size_t kDigestPreviewChars = 120;
inline constexpr std::string_view kMailboxesUnavailable = "Mailboxes unavailable";
inline constexpr std::string_view kNoAuthorizedMailboxes = "No authorized mailboxes";

// "mailspace:" + the SHA-256 (lower-case hex) of the ids sorted by their
// bytes, repeats removed, as a compact JSON array of strings.
std::string mailspace_resource(std::vector<std::string> mailbox_ids);

// Sender characters plus preview characters up to 120, over every item.
std::uint64_t digest_egress_chars(const std::vector<DigestItem>& items);

// The prompt: the count line, "<inbox>", one "- sender: preview" line per
// item that fits, "</inbox>".
std::string daily_digest_prompt(std::uint32_t unread, const std::vector<DigestItem>& items);

std::expected<DailyDigest, AiError> build_daily_digest(
    AiSettingsSource& settings, const PreparationPorts& back_end, std::vector<DigestItem> items,
    std::uint32_t unread, const AssistTextRunner& runner = run_assist_text_task);

}  // namespace kiv::ai
