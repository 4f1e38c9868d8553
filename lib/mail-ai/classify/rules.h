// The sender key that every rule compares, and the rules the user's
// corrections suggest: when two or more messages of one sender were filed
// by hand, a fromAddr rule for that sender is proposed; only the user's
// acceptance turns it into a stored rule.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail-ai/ai_error.h"
#include "mail-ai/classify/label_records.h"
#include "mail-core/store/labels.h"

namespace kiv::ai {

inline constexpr std::string_view kRuleValueEmpty = "规则匹配值不能为空";
inline constexpr std::string_view kTooFewCorrections =
    "纠正次数不足，无法生成规则（这是人确认动作的入口）";

// The text between the last "<" and the last ">" when that "<" stands
// before that ">", else the whole text; trimmed of white space, case kept.
std::string_view bare_sender_address(std::string_view sender);
// The bare address, lower-cased: the one sender key of rules, corrections
// and notifications.
std::string normalize_sender_address(std::string_view sender);

// A fromAddr rule for the sender once two distinct messages of that sender
// stand among the corrections; the class most corrections carry, the first
// seen on a tie; up to three sample ids in first-seen order.
std::optional<RuleSuggestion> suggest_sender_rule(std::string_view from_addr,
                                                  const std::vector<LabelCorrection>& corrections);

// The user's label for one message and, judged on the sender's recent
// corrections (newest first) with this one last, the suggestion it earns.
CorrectionResult suggest_rule_for_correction(std::string message_id, std::string from_addr,
                                             store::MessageClass label,
                                             std::vector<LabelCorrection> recent);

// The suggestions that exist, in group order.
std::vector<RuleSuggestion> list_rule_suggestions(const std::vector<SenderCorrections>& groups);

// The rule an accepted suggestion becomes: "r-" and the FNV-1a 64 of the
// value exactly as received; refused for a blank value or a count below 2.
std::expected<store::LabelRule, AiError> apply_rule_suggestion(const RuleSuggestion& suggestion);

}  // namespace kiv::ai
