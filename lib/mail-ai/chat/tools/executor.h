// The mailbox tool executor: runs one tool call of the assistant model
// against the turn's message source and answers a result for the model.
// Five tools only read; draft_reply composes a reply and stores it as a
// pending draft, never sending anything. Every problem is a failed result
// whose reason the model reads; nothing is thrown.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "mail-ai/chat/tools/context.h"
#include "mail-ai/chat/tools/reply_draft.h"

namespace kiv::ai {

inline constexpr std::uint32_t kSearchDefaultLimit = 20;
inline constexpr std::uint32_t kListMaxLines = 50;
inline constexpr std::uint32_t kUnreadScanLimit = 200;
inline constexpr std::uint64_t kReadMailDefaultChars = 4000;

// Argument records. Decoding (object, or array in field order): unknown
// keys ignored, absent or null optionals absent (an array must still hold
// every element), the decoder's own messages ("missing field `body`",
// "invalid length 2, expected struct DraftReplyArgs with 3 elements", ...).
// Direct callers may pass members the model is not offered (accountId,
// maxChars, quotePolicy).
struct SearchMailsArgs {
  std::string query;
  std::optional<std::string> accountId;
  std::optional<std::uint32_t> limit;

  bool operator==(const SearchMailsArgs&) const = default;
};

struct ReadMailArgs {
  std::string messageId;
  std::optional<std::uint64_t> maxChars;

  bool operator==(const ReadMailArgs&) const = default;
};

struct ThreadContextArgs {
  std::string messageId;

  bool operator==(const ThreadContextArgs&) const = default;
};

std::expected<SearchMailsArgs, std::string> read_search_mails_args(const json::Value& arguments);
std::expected<ReadMailArgs, std::string> read_read_mail_args(const json::Value& arguments);
std::expected<ThreadContextArgs, std::string> read_thread_context_args(
    const json::Value& arguments);
std::expected<DraftReplyArgs, std::string> read_draft_reply_args(const json::Value& arguments);

// The query the search text makes: tokens split at white space; "from:",
// "to:", "subject:" (matched on the lower-cased token, value lower-cased)
// and "has:attachment"; every other token a keyword as typed. Limit 20
// unless given (0 → 1, above 50 → 50).
ThreadQuery search_query_of(const SearchMailsArgs& args);

// Runs `tool` (names compared byte for byte) with its JSON arguments on the
// context; appends "tool" and "draftCreated" events to the context's
// buffer. Synchronous, on the caller's thread.
HostToolResult execute_assistant_tool(std::string_view tool, const json::Value& arguments,
                                      const ChatToolContext& context);

}  // namespace kiv::ai
