// A reply to a stored message as the draft_reply tool prepares it: the
// recipient, subject and quote come from the answered message, never from
// the model, which supplies only the reference and its own text.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mail-ai/ai_error.h"
#include "mail-ai/settings/message_source.h"

namespace kiv::ai {

inline constexpr std::size_t kQuoteChars = 500;

struct DraftReplyArgs {
  std::string messageId;
  std::string body;
  std::optional<std::string> quotePolicy;  // only "none" turns quoting off

  bool operator==(const DraftReplyArgs&) const = default;
};

struct ReplyDraftFields {
  std::string inReplyTo;  // the messageId as given
  std::string to;         // the first From address, trimmed
  std::string subject;    // "Re: " + the normalised subject, on one line
  std::string quoted;     // "" or name + ":\n" + the first 500 characters of the text
  std::string body;       // the model's body, then "\n\n" + quoted when quoting

  bool operator==(const ReplyDraftFields&) const = default;
};

// Loads and parses the answered message through `source` (whose wrapper
// notes it as read). Errors: AI_UNAVAILABLE (the source's text), NOT_FOUND
// "邮件不存在", PARSE (the parser's text). No side effect of its own.
std::expected<ReplyDraftFields, AiError> compose_reply_draft(const AiMessageSource& source,
                                                             const DraftReplyArgs& args);

// first + ": " + second.
std::string format_pair_text(std::string_view first, std::string_view second);

}  // namespace kiv::ai
