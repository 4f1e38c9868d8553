/*
 * Builds one prompt out of a message and the mails found under its normalized subject, has a model
 * summarize it and returns the text with the number of messages used. summarize_thread drives the
 * path: config and mailbox come first, then the operation is opened, and only then is mail loaded
 * and turned into blocks by thread_block. thread_summary_prompt fits the blocks between fixed
 * lines, and the runner is called on a separate thread. The privacy event is recorded last, after
 * a successful answer.
 */
#include "mail-ai/assist/thread_summary.h"

#include <fmt/format.h>

#include <utility>

#include "base/text.h"
#include "mail-ai/assist/operation.h"
#include "mail-ai/assist/privacy.h"
#include "mail-ai/assist/snapshot.h"
#include "mail-ai/assist/task_thread.h"
#include "mail-core/content/mime.h"
#include "mail-core/mail_error.h"

// g++ 12 at -O2 reports the Asio awaitable frames here as freed by a
// mismatched operator delete; the frame's new and delete are Asio's own
// pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kiv::ai {
namespace {

constexpr std::string_view kPromptHead = "下面是同一个邮件线程的 ";
constexpr std::string_view kPromptBody =
    " 封往来。请用中文输出**恰好三段**，每段一行标题，\n不要任何开场白与总结：\n"
    "【对方要什么】他们希望你做什么（要具体到动作与期限）\n"
    "【已定什么】线程里已经达成一致的结论\n"
    "【等你什么】现在挂在你这边、需要你决定或行动的事\n"
    "线程里没有的信息就写「无」，不要编造。\n<content>\n";
constexpr std::string_view kPromptTail = "\n</content>";

using TaskOutcome = std::expected<TextResult, AiError>;

// There is no co_await inside, so the runner occupies its thread until it returns. The parameters
// are references and the frame does not copy what they refer to, so the caller's objects must live
// until the task has finished.
boost::asio::awaitable<TaskOutcome> summary_task(const AssistTextRunner& runner,
                                                 const AiCallContext& operation,
                                                 const std::string& prompt,
                                                 const std::vector<GlossaryTerm>& glossary) {
  co_return runner(operation, prompt, glossary);
}

// Folding to one line keeps a line break in a sender name from starting a line that would read
// like another block header.
std::string header_field(std::string_view value) {
  return to_one_line(neutralize_prompt_tags(value));
}

}  // namespace

// Text that was itself derived from HTML is passed over in favour of stripping the HTML here. A
// message marked that way but without HTML yields an empty string.
std::string message_prompt_text(const mail::ParsedMessage& message) {
  if (message.text && !message.text_from_html) return *message.text;
  if (message.html) return strip_html_tags(*message.html);
  return {};
}

std::string thread_block(std::string_view id, const mail::ParsedMessage& message) {
  return fmt::format("[{}] {} <{}>:\n{}", header_field(id), header_field(message.from_name),
                     header_field(message.from_addr),
                     neutralize_prompt_tags(message_prompt_text(message)));
}

std::string thread_summary_prompt(std::uint32_t count, const std::vector<std::string>& blocks) {
  std::string prompt(kPromptHead);
  prompt += std::to_string(count);
  prompt += kPromptBody;
  std::string content;
  for (const std::string& block : blocks) {
    if (!content.empty()) content += "\n\n";
    content += block;
  }
  // The text task keeps 8000 characters: the closing tag must be among them.
  const std::size_t fixed = text::char_count(prompt) + text::char_count(kPromptTail);
  // Both sides count characters, not bytes, because the prompt is largely Chinese. If the fixed
  // parts took 200 of 8000 characters, 7800 would be left for mail. The comparison keeps the
  // unsigned subtraction from wrapping to a huge room.
  const std::size_t room = kTextTaskLimit > fixed ? kTextTaskLimit - fixed : 0;
  prompt += text::take_chars(content, room);
  prompt += kPromptTail;
  return prompt;
}

std::expected<ThreadSummary, AiError> summarize_thread(AiSettingsSource& settings,
                                                       const PreparationPorts& back_end,
                                                       std::string message_id,
                                                       const AiMessageSource& source,
                                                       const AssistTextRunner& runner) {
  auto config = snapshot_ai_model_config(settings);
  if (!config) return std::unexpected(std::move(config.error()));
  auto mailbox = source.resolve_account();
  if (!mailbox) return std::unexpected(ai_error_new("AI_SCOPE_DENIED", kThreadMailboxMissing));
  // Held until the summary returns, on every path.
  auto operation =
      begin_ai_operation(back_end, ModelSlot::summarizer, *config, kSummaryOperation, *mailbox);
  if (!operation) return std::unexpected(std::move(operation.error()));

  // Two layers: an error means the load itself failed, while an empty optional means that there is
  // no such message.
  auto loaded = source.load_message(message_id);
  if (!loaded) return std::unexpected(ai_error_new("AI_UNAVAILABLE", loaded.error()));
  if (!*loaded) return std::unexpected(ai_error_new("NOT_FOUND", kSummaryMessageMissing));
  auto parsed = mail::parse_message_summary(**loaded);
  if (!parsed) {
    return std::unexpected(ai_error_new(
        "PARSE", mail::format_mail_error(mail::MailError::parse(parsed.error().detail))));
  }
  // The requested message goes first because the prompt is cut from the end, so it is the last to
  // lose text.
  std::vector<std::string> blocks = {thread_block(message_id, *parsed)};
  const std::string key = normalize_subject(parsed->subject);
  // Without a subject key there is nothing to match on, so the summary covers this message alone
  // and the count is 1.
  if (!key.empty()) {
    ThreadQuery query;
    query.terms = {key};
    query.limit = kThreadLookupLimit;
    auto entries = source.load_thread(query);
    if (!entries) return std::unexpected(ai_error_new("AI_UNAVAILABLE", entries.error()));
    for (const ThreadEntry& entry : *entries) {
      // The lookup can return the message itself, which is already the first block. Ten usable
      // entries give a count of 10 if it is among them and 11 if not.
      if (entry.id == message_id) continue;
      auto other = source.load_message(entry.id);
      // A failing source ends the summary, whereas a mail that is gone or cannot be parsed is just
      // left out.
      if (!other) return std::unexpected(ai_error_new("AI_UNAVAILABLE", other.error()));
      if (!*other) continue;
      auto other_parsed = mail::parse_message_summary(**other);
      if (!other_parsed) continue;
      blocks.push_back(thread_block(entry.id, *other_parsed));
    }
  }
  const auto count = static_cast<std::uint32_t>(blocks.size());
  const std::string prompt = thread_summary_prompt(count, blocks);
  const std::vector<GlossaryTerm> glossary = snapshot_glossary_terms(settings);

  // The captures are references to locals of this function. They stay valid because the outcome is
  // awaited in the next statement, before any of them is destroyed.
  AiTask<TaskOutcome> task = [&runner, &operation, &prompt, &glossary] {
    return summary_task(runner, *operation, prompt, glossary);
  };
  std::optional<TaskOutcome> outcome = run_ai_task_on_own_thread<TaskOutcome>(std::move(task));
  // An empty optional means the thread ended without an outcome. An error inside the outcome is
  // the runner's own and is passed on unchanged.
  if (!outcome) return std::unexpected(ai_error_new("INTERNAL", kSummaryPanicked));
  if (!*outcome) return std::unexpected(std::move(outcome->error()));
  settings.record_privacy_event(kPrivacyKindAssistant, kSummaryOperation, 1,
                                "messages=" + std::to_string(count));
  return ThreadSummary{std::move(message_id), std::move((*outcome)->text), count};
}

}  // namespace kiv::ai
