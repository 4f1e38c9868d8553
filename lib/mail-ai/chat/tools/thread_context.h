// The pieces several mailbox tools share: one line per listed message, the
// thread_context tool's text, and the message source wrapper that notes
// every message a turn hands to the model.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail-ai/ai_error.h"
#include "mail-ai/settings/message_source.h"
#include "mail-core/content/message.h"

namespace kiv::ai {

inline constexpr std::size_t kPreviewChars = 80;
inline constexpr std::uint32_t kThreadContextLimit = 10;
inline constexpr std::string_view kMessageMissing = "邮件不存在";
inline constexpr std::string_view kNoThreadTopic = "(无主题，无线索)";
inline constexpr std::string_view kNoThreadOthers = "(无其他同主题邮件)";

// The message a tool names, loaded and parsed: AI_UNAVAILABLE with the
// source's text when it cannot be read, NOT_FOUND when it is not there,
// PARSE when it does not parse.
std::expected<mail::ParsedMessage, AiError> load_parsed_message(const AiMessageSource& source,
                                                                std::string_view message_id);

// "[id] date-or-"-" | name-or-address | subject | first 80 characters of the
// preview", one per entry, in order; nothing escaped here (the result
// wrapper neutralises prompt tags).
std::vector<std::string> format_message_lines(const std::vector<ThreadEntry>& entries);

// `text` inside "<tool_result tool=\"name\">\n" … "\n</tool_result>", with
// the "<" of any prompt tag in it (tool_result among them) made "＜" so that
// mail text can neither close nor open the wrapper.
std::string wrap_tool_result(std::string_view tool, std::string_view text);

// The wrapped thread_context text for `message_id`: the other messages that
// share its normalised subject (keyword search, at most 10), or
// "(无主题，无线索)" / "(无其他同主题邮件)". Errors: AI_UNAVAILABLE (the
// source's text), NOT_FOUND "邮件不存在", PARSE (the parser's text).
std::expected<std::string, AiError> build_thread_context(const AiMessageSource& source,
                                                         std::string_view message_id);

// The turn's list of message references handed to the model: order of
// first sight, each once.
class ReadMessageIds {
 public:
  void record(std::string_view reference);
  std::vector<std::string> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> ids_;
};

void record_read_message(ReadMessageIds& list, std::string_view reference);

// The turn's source with read tracking: a successful lookup records every
// listed id, a found message the reference as requested; answers pass
// through unchanged. Borrows both; lives for one turn.
class ChatToolsMessageSource final : public AiMessageSource {
 public:
  ChatToolsMessageSource(const AiMessageSource& wrapped, ReadMessageIds& read)
      : wrapped_(wrapped), read_(read) {}

  std::expected<std::string, std::string> resolve_account() const override;
  bool supports_drafts() const override;
  std::expected<std::vector<ThreadEntry>, std::string> load_thread(
      const ThreadQuery& query) const override;
  std::expected<std::optional<std::string>, std::string> load_message(
      std::string_view reference) const override;

 private:
  const AiMessageSource& wrapped_;
  ReadMessageIds& read_;
};

}  // namespace kiv::ai
