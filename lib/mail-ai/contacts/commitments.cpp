/*
 * Asks the model which promises a mail thread contains and turns its reply into commitment
 * records. extract_commitments drives the whole path: it takes the settings, has the batch's
 * mailbox confirmed, opens the operation, checks the scope, sends the prompt, then reads and
 * filters the reply. The prompt builder, the reply reader and the filter share no state, but the
 * prompt and the final attribution must agree on how many messages are shown. Errors before the
 * request go back to the caller, while a failed request only yields an empty list.
 */
#include "mail-ai/contacts/commitments.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "mail-ai/assist/operation.h"
#include "mail-ai/assist/privacy.h"
#include "mail-ai/assist/snapshot.h"
#include "mail-ai/assist/text.h"
#include "mail-ai/classify/mailbox_scope.h"
#include "mail-ai/corehost/answer_object.h"
#include "mail-ai/send/journal/host_installation.h"

namespace kiv::ai {
namespace {

constexpr std::string_view kCommitmentPromptHead = "从下面与 ";
constexpr std::string_view kCommitmentPromptHeadEnd = " 的**这一个线程**里提取明确的承诺。";
// The rules and the reply shape, one line each.
constexpr std::string_view kCommitmentPromptRules =
    R"(判据：)"
    "\n"
    R"(- 「承诺」= 某人说了他**会做**某件事（"我周五发合同"、"我来跟进付款"）；)"
    "\n"
    R"(- 只是陈述事实、提问、寒暄**不算**承诺；)"
    "\n"
    R"(- 期限原文放 dueHint（如「周五」「下周一」「10-20 前」），没有就留空；)"
    "\n"
    R"(- **禁止推测**：没写明谁做、做什么，就不要提取；)"
    "\n"
    R"(- 没有承诺就返回空数组，不要为了凑数硬造。)"
    "\n"
    R"(who 只能是 "them"（对方承诺）或 "me"（我方承诺）；confidence 是 0.0–1.0 的把握，)"
    "\n"
    R"(拿不准就给低分。)"
    "\n"
    R"(输出严格是 JSON：{"items":[{"who":"them","what":"...","dueHint":"...","confidence":0.9}]})";
constexpr std::string_view kCommitmentThreadOpen = "<thread>";
constexpr std::string_view kCommitmentThreadClose = "</thread>";
constexpr std::string_view kLabelMine = "我方";
constexpr std::string_view kLabelTheirs = "对方";

// Checks the shape only: who may be any text and confidence any number at this point, and
// keep_commitments rejects what does not fit.
RawCommitment read_raw_commitment(json::RecordReader& r) {
  RawCommitment item;
  item.who = r.required<std::string>("who");
  item.what = r.required<std::string>("what");
  // Absent reads as empty; null is a wrong type like any other.
  item.dueHint = r.defaulted<std::string>("dueHint", std::string());
  item.confidence = r.required<double>("confidence");
  return item;
}

// One message as the prompt shows it. The caller's heading stays on its
// line; the text of the mail cannot close the thread's frame.
std::string message_line(const CommitmentMessage& m) {
  // Gives two parts, such as "- [我方] heading" on the first line and the body below it, which may
  // keep its own line breaks.
  std::string line = "- [";
  line += m.fromMe ? kLabelMine : kLabelTheirs;
  line += "] ";
  line += to_one_line(neutralize_prompt_tags(m.heading));
  line += '\n';
  // Cut before neutralizing, so that the limit counts characters of the mail itself, as
  // commitments_egress_chars does.
  line += neutralize_prompt_tags(text::take_chars(m.body, kCommitmentBodyChars));
  return line;
}

}  // namespace

// Counts characters, not bytes, of the correspondent, the headings and the bodies up to their
// limit; the fixed rules, labels and tags are left out. A correspondent of 10 characters and two
// messages with a heading of 5 and a body of 20 give 10 + 2 * 25 = 60. All messages passed in are
// counted, also those the prompt does not print.
std::uint64_t commitments_egress_chars(std::string_view correspondent,
                                       const std::vector<CommitmentMessage>& messages) {
  std::uint64_t total = text::char_count(correspondent);
  for (const CommitmentMessage& m : messages) {
    total += text::char_count(m.heading);
    total += std::min(text::char_count(m.body), kCommitmentBodyChars);
  }
  return total;
}

std::string commitments_prompt(std::string_view correspondent,
                               const std::vector<CommitmentMessage>& messages) {
  std::string prompt(kCommitmentPromptHead);
  // The correspondent is text from outside too: kept to one line and neutralized, it cannot add
  // lines to the instructions that follow.
  prompt += to_one_line(neutralize_prompt_tags(correspondent));
  prompt += kCommitmentPromptHeadEnd;
  prompt += '\n';
  prompt += kCommitmentPromptRules;
  prompt += '\n';
  prompt += kCommitmentThreadOpen;
  prompt += '\n';
  // Takes messages from the front of the caller's order. extract_commitments computes the same
  // bound to find the last message printed, so the two must change together.
  const std::size_t shown = std::min(messages.size(), kCommitmentPromptMessages);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i != 0) prompt += '\n';
    prompt += message_line(messages[i]);
  }
  prompt += '\n';
  prompt += kCommitmentThreadClose;
  return prompt;
}

// Nothing means the answer was no object or had the wrong shape; an empty list is a valid reply
// that found no commitment. Extra fields are ignored both in the reply and in its items.
std::optional<std::vector<RawCommitment>> read_commitments_reply(std::string_view answer) {
  auto doc = parse_answer_object(answer);
  if (!doc) return std::nullopt;
  json::RecordReader r(*doc, "Reply");
  auto items =
      r.required_list("items", "RawCommitment", read_raw_commitment, json::Unknown::ignore);
  // The items count only once the reader has finished without an error, so the list must not be
  // used before this.
  if (!r.finish(json::Unknown::ignore)) return std::nullopt;
  return items;
}

std::uint8_t confidence_percent(double confidence) {
  // Tested first because clamp lets NaN through, and converting NaN to an integer is undefined.
  if (std::isnan(confidence)) return 0;
  const double clamped = std::clamp(confidence, 0.0, 1.0);
  // Rounds to the nearest percent: 0.876 gives 88, while 1.7 is clamped to 100 and -0.2 to 0.
  return static_cast<std::uint8_t>(std::round(clamped * 100.0));
}

// Keeps the model's order and does not merge duplicates. Each record gets the same correspondent
// and message id, because the reply does not say which message a promise came from.
std::vector<store::Commitment> keep_commitments(const std::vector<RawCommitment>& items,
                                                std::string_view correspondent,
                                                std::string_view message_id) {
  std::vector<store::Commitment> kept;
  for (const RawCommitment& item : items) {
    // The match is exact, so "Me" or a person's name drops the item.
    if (item.who != "me" && item.who != "them") continue;
    const std::string_view what = text::trim(item.what);
    if (what.empty()) continue;
    const std::uint8_t percent = confidence_percent(item.confidence);
    // The limit is compared with the rounded percent, so a confidence just under it can still
    // round up and pass.
    if (percent < kCommitmentMinPercent) continue;
    store::Commitment c;
    c.contact_addr = std::string(correspondent);
    c.message_id = std::string(message_id);
    c.who = item.who;
    c.what = std::string(what);
    c.due_hint = std::string(text::trim(item.dueHint));
    c.confidence = percent;
    kept.push_back(std::move(c));
  }
  return kept;
}

std::expected<std::vector<store::Commitment>, AiError> extract_commitments(
    AiSettingsSource& settings, const PreparationPorts& back_end, std::string correspondent,
    std::vector<CommitmentMessage> messages, std::optional<Scope> scope) {
  // Returns before settings, host or log are touched. It also ensures a last shown message for the
  // index further down.
  if (messages.empty()) return std::vector<store::Commitment>{};
  const std::uint64_t egress = commitments_egress_chars(correspondent, messages);
  auto config = snapshot_ai_model_config(settings);
  if (!config) return std::unexpected(std::move(config.error()));
  // Both the execution port and its host may be absent; either case gives the same error.
  const AiHostInstallation* host = back_end.execution ? back_end.execution->host() : nullptr;
  if (!host) return std::unexpected(ai_error_new("AI_HOST", kHostNotConfigured));
  // Every message, those beyond the prompt's ten too, from one mailbox AI
  // may read.
  std::vector<std::string_view> ids;
  ids.reserve(messages.size());
  for (const CommitmentMessage& m : messages) ids.push_back(m.id);
  auto mailbox = batch_mailbox(host->account_source.get(), ids);
  if (!mailbox) return std::unexpected(std::move(mailbox.error()));
  // Held until the extraction returns, on every path.
  auto operation =
      begin_ai_operation(back_end, ModelSlot::summarizer, *config, kCommitmentsOperation, *mailbox);
  if (!operation) return std::unexpected(std::move(operation.error()));
  // Has to follow begin_ai_operation, as it compares the scope held by the operation itself, and
  // must precede the request so that nothing is sent for a revoked context.
  if (auto current = check_initiating_scope(*operation, scope); !current) {
    return std::unexpected(std::move(current.error()));
  }

  const std::size_t shown = std::min(messages.size(), kCommitmentPromptMessages);
  const std::string data =
      "<content>\n" + commitments_prompt(correspondent, messages) + "\n</content>";
  std::vector<store::Commitment> kept;
  // A failed request or an unusable answer finds nothing; it is still logged.
  if (auto answer =
          complete_structured(*operation, kCommitmentsInstruction, data, kCompletionBudget)) {
    if (auto items = read_commitments_reply(*answer)) {
      // Attributes the finds to the last message the model saw, not the last one given: of 12
      // messages that is index 9.
      kept = keep_commitments(*items, correspondent, messages[shown - 1].id);
    }
  }
  // Reached whenever the checks above pass, whatever the request brought. The detail holds counts
  // and no mail text: 12 messages with two finds are logged as "msgs=12 kept=2".
  settings.record_privacy_event(
      kPrivacyKindAssistant, kCommitmentsLogOperation, egress,
      "msgs=" + std::to_string(messages.size()) + " kept=" + std::to_string(kept.size()));
  return kept;
}

}  // namespace kiv::ai
