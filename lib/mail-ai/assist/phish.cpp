/*
 * Asks the summarizer model whether one mail is phishing and reduces its answer to a verdict.
 * Configuration, installation, message id and mailbox are checked in that order, each failure
 * ending the review with its own error before the model is called. The outcome is logged before an
 * unusable answer becomes an error.
 */
#include "mail-ai/assist/phish.h"

#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "mail-ai/assist/operation.h"
#include "mail-ai/assist/privacy.h"
#include "mail-ai/assist/snapshot.h"
#include "mail-ai/assist/text.h"
#include "mail-ai/corehost/answer_object.h"
#include "mail-ai/send/journal/host_installation.h"
#include "mail-ai/settings/core_calls.h"
#include "mail-ai/settings/settings_source.h"

namespace kiv::ai {
namespace {

struct PhishVerdictFields {
  bool isPhishing = false;
  std::string reason;
};

// A missing or mistyped member shows only when the caller finishes the reader, so the fields mean
// nothing until then.
PhishVerdictFields read_phish_fields(json::RecordReader& r) {
  PhishVerdictFields fields;
  fields.isPhishing = r.required<bool>("isPhishing");
  fields.reason = r.required<std::string>("reason");
  return fields;
}

// Keeps a missing verdict apart from a negative one, so the log shows "clean" only when the model
// said so.
std::string_view phish_verdict_word(const std::optional<PhishReply>& verdict) {
  if (!verdict) return "unavailable";
  return verdict->isPhishing ? "phishing" : "clean";
}

}  // namespace

std::string phish_review_data(std::string_view subject, std::string_view body) {
  const std::string one_line = to_one_line(neutralize_prompt_tags(subject));
  // The cut comes before the closing tag is added, so a long body cannot lose it. A "</body>"
  // inside the mail becomes "＜/body>" and cannot end the frame early.
  const std::string framed_body =
      neutralize_prompt_tags(text::take_chars(body, kPhishReviewBodyChars));
  return "<subject>" + one_line + "</subject>\n<body>" + framed_body + "</body>";
}

std::optional<PhishReply> read_phish_verdict(std::string_view answer) {
  // A repeated member is refused by the reader, so that only the two
  // members that count are held to it.
  auto doc = parse_answer_object(answer);
  if (!doc) return std::nullopt;
  json::RecordReader r(*doc, "PhishVerdict");
  PhishVerdictFields fields = read_phish_fields(r);
  if (!r.finish(json::Unknown::ignore)) return std::nullopt;
  return PhishReply{fields.isPhishing,
                    std::string(text::take_chars(fields.reason, kPhishReasonChars))};
}

std::expected<PhishReply, AiError> review_phishing_by_model(AiSettingsSource& settings,
                                                            const PreparationPorts& back_end,
                                                            const AiHostInstallation* installation,
                                                            std::optional<std::string> message_id,
                                                            std::string subject, std::string body) {
  auto config = snapshot_ai_model_config(settings);
  if (!config) return std::unexpected(std::move(config.error()));
  if (!installation) return std::unexpected(ai_error_new("AI_HOST", kHostNotConfigured));
  if (!message_id) {
    return std::unexpected(ai_error_new("INVALID_ARGUMENT", kPhishReviewMissingMailbox));
  }
  // Without an account source an empty error stands in, so this case and a failed lookup both end
  // in the same AI_SCOPE_DENIED; the lookup's own text is dropped.
  auto mailbox = installation->account_source
                     ? installation->account_source->message_account(*message_id)
                     : std::expected<std::string, std::string>(std::unexpected(std::string()));
  if (!mailbox) return std::unexpected(ai_error_new("AI_SCOPE_DENIED", kPhishReviewNotAuthorized));
  auto operation =
      begin_ai_operation(back_end, ModelSlot::summarizer, *config, kPhishReviewOperation, *mailbox);
  if (!operation) return std::unexpected(std::move(operation.error()));

  const std::string_view sent_body = text::take_chars(body, kPhishReviewBodyChars);
  // Counts the mail's own characters, without the frame: a subject of 20 and a body of 9000 give
  // 8020, as the body is cut to 8000.
  const std::uint64_t size = text::char_count(subject) + text::char_count(sent_body);
  auto answer = complete_text(*operation, kPhishReviewInstruction, phish_review_data(subject, body),
                              kCompletionBudget);
  // A failed model call returns here, before the privacy entry is written.
  if (!answer) return std::unexpected(std::move(answer.error()));

  std::optional<PhishReply> verdict = read_phish_verdict(*answer);
  // Written for an unusable answer too, as "verdict=unavailable"; the model's reason is not part
  // of the entry.
  settings.record_privacy_event(
      kPrivacyKindAssistant, kPhishReviewLogOperation, size,
      "chars=" + std::to_string(size) + " verdict=" + std::string(phish_verdict_word(verdict)));
  // An answer that says nothing usable is no clean bill of health.
  if (!verdict) return std::unexpected(ai_error_new("AI_LLM", kPhishReviewUnusable));
  return std::move(*verdict);
}

}  // namespace kiv::ai
