// The label rule commands: the rule list (built-in sender rules, then the
// stored ones), deleting a user rule, the user's correction of a message's
// label, the suggestions the corrections earn and storing an accepted one.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/dispatch/args.h"
#include "app/envelope.h"
#include "mail-ai/classify/label_records.h"
#include "mail-core/store/labels.h"

namespace kiv::app {

inline constexpr std::string_view kRuleIdRequired = "rule_id 不能为空";
inline constexpr std::string_view kCorrectionMessageIdRequired = "message_id 不能为空";
inline constexpr std::string_view kCorrectionSenderRequired = "发件人不能为空";

namespace commands {

Envelope ai_list_rules(AppState& state);
Envelope ai_delete_rule(AppState& state, std::string ruleId);
// Without `fromAddr` the message's stored sender is used. The user's label
// becomes the message's only label, written with the correction in one
// transaction.
Envelope ai_classify_correct(AppState& state, std::string messageId,
                             std::optional<std::string> fromAddr, store::MessageClass label);
Envelope ai_rule_suggestions(AppState& state, std::vector<std::string> fromAddrs);
Envelope ai_apply_rule_suggestion(AppState& state, ai::RuleSuggestion suggestion);

}  // namespace commands

// "important", "notification", "newsletter", "promotion", exactly.
template <>
struct ArgReader<store::MessageClass> {
  static std::expected<store::MessageClass, std::string> read(const json::Value& v);
};

// Every member required, kind and class exact names.
template <>
struct ArgReader<ai::RuleSuggestion> {
  static std::expected<ai::RuleSuggestion, std::string> read(const json::Value& v);
};

}  // namespace kiv::app
