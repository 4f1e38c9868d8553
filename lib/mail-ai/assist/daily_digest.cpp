/*
 * Turns a list of unread messages into one model-written sentence, within the set of mailboxes the
 * host lists for AI use. The build first returns early when there is nothing to digest, then takes
 * the model settings, the host and its mailbox list, and prepares and binds an operation to
 * exactly that set. Only then is the prompt composed and handed to the runner. A failed step ends
 * the build with an error, so the model is not called without a bound operation.
 */
#include "mail-ai/assist/daily_digest.h"

#include <algorithm>
#include <utility>

#include "base/digest.h"
#include "base/json.h"
#include "base/text.h"
#include "mail-ai/assist/operation.h"
#include "mail-ai/assist/privacy.h"
#include "mail-ai/assist/snapshot.h"
#include "mail-ai/send/journal/host_installation.h"

namespace kiv::ai {
namespace {

// The unread number goes between these two pieces, which carry the spaces around it.
constexpr std::string_view kPromptHead = "以下是收件箱里 ";
constexpr std::string_view kPromptRule =
    " 封未读邮件的「发件人 + 预览开头」。用**一句中文**概括今天要处理什么，"
    "没有人要复述邮件内容，不要客套。";
constexpr std::string_view kInboxOpen = "<inbox>";
constexpr std::string_view kInboxClose = "</inbox>";

// Sender and preview come from mail: a line break in them could pass for another item, and a tag
// could end the inbox block early.
std::string one_line_field(std::string_view value) {
  return to_one_line(neutralize_prompt_tags(value));
}

}  // namespace

std::string mailspace_resource(std::vector<std::string> mailbox_ids) {
  // Sorting comes first because unique drops only neighbouring repeats. The ids b, a, b become
  // ["a","b"], so the same set gives the same resource in any order.
  std::ranges::sort(mailbox_ids);
  mailbox_ids.erase(std::unique(mailbox_ids.begin(), mailbox_ids.end()), mailbox_ids.end());
  std::string list = "[";
  for (const std::string& id : mailbox_ids) {
    // A size above 1 means an id already follows the opening bracket.
    if (list.size() > 1) list += ',';
    json::append_string(list, id);
  }
  list += ']';
  return "mailspace:" + digest::sha256_hex(list);
}

std::uint64_t digest_egress_chars(const std::vector<DigestItem>& items) {
  std::uint64_t total = 0;
  for (const DigestItem& item : items) {
    total += text::char_count(item.sender);
    total += std::min(text::char_count(item.preview), kDigestPreviewChars);
  }
  return total;
}

std::string daily_digest_prompt(std::uint32_t unread, const std::vector<DigestItem>& items) {
  std::string prompt(kPromptHead);
  prompt += std::to_string(unread);
  prompt += kPromptRule;
  prompt += '\n';
  prompt += kInboxOpen;
  // The text task keeps 8000 characters: whole lines only, and the closing
  // tag among them.
  std::size_t used = text::char_count(prompt) + 1 + text::char_count(kInboxClose);
  for (const DigestItem& item : items) {
    std::string line = "\n- " + one_line_field(item.sender) + ": " +
                       one_line_field(text::take_chars(item.preview, kDigestPreviewChars));
    // Measured on the finished line, because the preview is cut before its tags are neutralised
    // and the length may change after that.
    const std::size_t chars = text::char_count(line);
    // Stops at the first line that does not fit, even if a later one would, so the prompt holds
    // the leading items in their given order. A line that reaches the limit exactly still goes in.
    if (used + chars > kTextTaskLimit) break;
    used += chars;
    prompt += line;
  }
  prompt += '\n';
  prompt += kInboxClose;
  return prompt;
}

std::expected<DailyDigest, AiError> build_daily_digest(AiSettingsSource& settings,
                                                       const PreparationPorts& back_end,
                                                       std::vector<DigestItem> items,
                                                       std::uint32_t unread,
                                                       const AssistTextRunner& runner) {
  if (items.empty()) return DailyDigest{};
  const std::uint64_t egress = digest_egress_chars(items);
  // The unread number comes from the caller and is not derived from the items, so it is checked
  // separately; zero gives the same empty digest.
  if (unread == 0) return DailyDigest{};
  auto config = snapshot_ai_model_config(settings);
  if (!config) return std::unexpected(std::move(config.error()));
  // Without an execution port there is no host either, and both cases end in the same error.
  const AiHostInstallation* host = back_end.execution ? back_end.execution->host() : nullptr;
  if (!host) return std::unexpected(ai_error_new("AI_HOST", kHostNotConfigured));
  if (!host->account_source) {
    return std::unexpected(ai_error_new("AI_SCOPE_DENIED", kMailboxesUnavailable));
  }
  auto listed = host->account_source->list_ai_mailboxes();
  if (!listed) return std::unexpected(ai_error_new("AI_SCOPE_DENIED", kMailboxesUnavailable));
  std::vector<std::string> mailboxes = std::move(*listed);
  // The operation gets this list beside the resource hashed from it, so both must name the same
  // set without repeats.
  std::ranges::sort(mailboxes);
  mailboxes.erase(std::unique(mailboxes.begin(), mailboxes.end()), mailboxes.end());
  // An empty list would still hash to a valid-looking resource, so it is refused here.
  if (mailboxes.empty()) {
    return std::unexpected(ai_error_new("AI_SCOPE_DENIED", kNoAuthorizedMailboxes));
  }
  auto prepared =
      prepare_ai_execution(back_end, kDigestOperation, ModelSlot::summarizer, *config, mailboxes);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // Held until the digest returns, on every path.
  auto operation =
      bind_ai_operation(back_end, std::move(*prepared), mailspace_resource(mailboxes), mailboxes);
  if (!operation) return std::unexpected(std::move(operation.error()));

  const std::string prompt = daily_digest_prompt(unread, items);
  auto answer = runner(*operation, prompt, snapshot_glossary_terms(settings));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // The event carries only numbers, such as "unread=7" and the character total, and no sender or
  // preview text.
  settings.record_privacy_event(kPrivacyKindAssistant, kDigestOperation, egress,
                                "unread=" + std::to_string(unread));
  return DailyDigest{std::move(answer->text), egress, unread};
}

}  // namespace kiv::ai
