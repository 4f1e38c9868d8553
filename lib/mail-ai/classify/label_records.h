// The records of label rules as the web UI sees them: the user's
// corrections and the rule suggested from them, with the JSON forms of
// rules, label outcomes and suggestions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "mail-ai/classify/outcome.h"
#include "mail-core/store/labels.h"

namespace kiv::ai {

// One logged correction as the suggestion rule reads it.
struct LabelCorrection {
  std::string message_id;
  std::string from_addr;  // as stored with the correction
  store::MessageClass label = store::MessageClass::important;

  bool operator==(const LabelCorrection&) const = default;
};

// One sender as the caller gave it, with its corrections in reading order.
struct SenderCorrections {
  std::string from_addr;
  std::vector<LabelCorrection> corrections;
};

struct RuleSuggestion {
  store::MatchKind kind = store::MatchKind::fromAddr;
  std::string value;
  store::MessageClass label = store::MessageClass::important;
  std::uint32_t count = 0;  // distinct corrected messages behind it
  std::vector<std::string> sample_message_ids;

  bool operator==(const RuleSuggestion&) const = default;
};

struct CorrectionResult {
  LabelOutcome outcome;
  std::optional<RuleSuggestion> suggestion;

  bool operator==(const CorrectionResult&) const = default;
};

// "fromAddr", "fromDomain", "subjectRegex".
std::string_view match_kind_json_name(store::MatchKind kind);
// The three JSON names, case-sensitive.
std::optional<store::MatchKind> match_kind_from_json_name(std::string_view name);

// Appends "kind" with the JSON name to an object being built.
void write_rule_kind_field(json::Value& object, store::MatchKind kind);

// {"id","accountId","kind","value","class","builtin","hits"}, in this order.
json::Value label_rule_json(const store::LabelRule& rule);
// {"messageId","class","source","ruleId","reason"}, all strings.
json::Value label_outcome_json(const LabelOutcome& outcome);
// {"kind","value","class","count","sampleMessageIds"}.
json::Value rule_suggestion_json(const RuleSuggestion& suggestion);
// {"outcome", "suggestion" (null when none)}.
json::Value correction_result_json(const CorrectionResult& result);

// All five members required with their exact types; "kind" and "class"
// exact names; other members ignored. The object form or the array form
// in member order.
std::expected<RuleSuggestion, json::JsonError> read_rule_suggestion(const json::Value& value);

}  // namespace kiv::ai
