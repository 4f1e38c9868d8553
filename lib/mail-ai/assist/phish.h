// The phishing review by model: one prompt with the mail's subject and body
// framed, a small JSON verdict read out of the answer, and a privacy log
// entry of the review's size and outcome.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mail-ai/ai_error.h"

namespace kiv::ai {

class AiSettingsSource;
struct AiHostInstallation;
struct PreparationPorts;

inline constexpr std::string_view kPhishReviewOperation = "phish_review";
inline constexpr std::string_view kPhishReviewLogOperation = "phish-review";
inline constexpr std::string_view kPhishReviewInstruction =
    "Review the mail for phishing indicators. Reply ONLY with JSON {isPhishing,reason}.";
inline constexpr std::string_view kPhishReviewMissingMailbox = "missing mailbox data";
inline constexpr std::string_view kPhishReviewNotAuthorized =
    "Message does not belong to an authorized mailbox";
inline constexpr std::string_view kPhishReviewUnusable =
    "模型未返回可用的钓鱼判断，请重试或更换模型。";
// Characters of the body the model reads at most, and of the reason kept.
inline constexpr std::size_t kPhishReviewBodyChars = 8000;
inline constexpr std::size_t kPhishReasonChars = 120;

struct PhishReply {
  bool isPhishing = false;
  std::string reason;

  bool operator==(const PhishReply&) const = default;
};

// "<subject>…</subject>\n<body>…</body>": the subject on one line, the body
// cut to its first 8000 characters, the "<" of prompt tags in both made
// harmless.
std::string phish_review_data(std::string_view subject, std::string_view body);

// The verdict of an answer: the stretch from its first "{" to the last "}"
// as one object with a boolean "isPhishing" and a string "reason" (each
// once; others ignored), the reason cut to 120 characters.
std::optional<PhishReply> read_phish_verdict(std::string_view answer);

// The review of one message by the summarizer model, in an AI operation
// bound to the message's mailbox. Blocks on the core: run it on the
// blocking pool.
std::expected<PhishReply, AiError> review_phishing_by_model(AiSettingsSource& settings,
                                                            const PreparationPorts& back_end,
                                                            const AiHostInstallation* installation,
                                                            std::optional<std::string> message_id,
                                                            std::string subject, std::string body);

}  // namespace kiv::ai
