// The summary of the thread one message belongs to: the message and up to
// ten others of the same thread key, each as one block of mail text with
// prompt tags neutralised and its header fields on one line, fitted so the
// frame closes within the text task's cut; one model call on a thread of
// its own; model output comes back as untrusted text.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mail-ai/ai_error.h"
#include "mail-ai/assist/assist_results.h"
#include "mail-ai/assist/text.h"
#include "mail-ai/settings/core_calls.h"
#include "mail-ai/settings/message_source.h"
#include "mail-ai/settings/settings_source.h"
#include "mail-core/content/message.h"

namespace kiv::ai {

inline constexpr std::string_view kSummaryOperation = "thread_summary";
inline constexpr std::uint32_t kThreadLookupLimit = 10;
inline constexpr std::string_view kThreadMailboxMissing = "Thread mailbox missing";
inline constexpr std::string_view kSummaryMessageMissing = "邮件不存在";
inline constexpr std::string_view kSummaryPanicked = "summary thread panicked";

// The text of a message as a prompt sees it: the plain-text body when it
// has one, else its HTML with the tags removed, else empty.
std::string message_prompt_text(const mail::ParsedMessage& message);

// "[id] name <address>:\n" + text: the header fields on one line, prompt
// tags neutralised everywhere.
std::string thread_block(std::string_view id, const mail::ParsedMessage& message);

// The whole prompt for `count` messages: the fixed lines, the blocks
// joined by a blank line and cut so that the prompt, "</content>"
// included, stays within the text task's 8000 characters.
std::string thread_summary_prompt(std::uint32_t count, const std::vector<std::string>& blocks);

// The model call of a summary: the prompt and the glossary inside the
// operation; replaceable for tests.
using AssistTextRunner = std::function<std::expected<TextResult, AiError>(
    const AiCallContext&, std::string_view, const std::vector<GlossaryTerm>&)>;

std::expected<ThreadSummary, AiError> summarize_thread(
    AiSettingsSource& settings, const PreparationPorts& back_end, std::string message_id,
    const AiMessageSource& source, const AssistTextRunner& runner = run_assist_text_task);

}  // namespace kiv::ai
