/*
 * Converts label rules, outcomes, suggestions and correction results to JSON, and reads
 * suggestions back. Enum values travel as names, and for match kinds the name's position in a list
 * stands for the enum value in both directions. Larger records are built from the smaller writers,
 * so a nested suggestion has the same form as one sent alone.
 */
#include "mail-ai/classify/label_records.h"

#include <array>

namespace kiv::ai {
namespace {

using store::MatchKind;
using store::MessageClass;

// The order must follow the values of MatchKind, since the functions below use the index as the
// enum value.
constexpr std::array<std::string_view, 3> kKindJsonNames = {"fromAddr", "fromDomain",
                                                            "subjectRegex"};

}  // namespace

std::string_view match_kind_json_name(MatchKind kind) {
  // The index is not checked, so `kind` must be one of the three named values.
  return kKindJsonNames[static_cast<size_t>(kind)];
}

std::optional<MatchKind> match_kind_from_json_name(std::string_view name) {
  for (size_t i = 0; i < kKindJsonNames.size(); ++i)
    if (kKindJsonNames[i] == name) return static_cast<MatchKind>(i);
  return std::nullopt;
}

void write_rule_kind_field(json::Value& object, MatchKind kind) {
  // The member is added at the point of the call, so callers place it where "kind" belongs in
  // their member order.
  object["kind"] = match_kind_json_name(kind);
}

json::Value label_rule_json(const store::LabelRule& rule) {
  json::Value out = json::Value::object();
  out["id"] = rule.id;
  out["accountId"] = rule.account_id;
  write_rule_kind_field(out, rule.match_kind);
  out["value"] = rule.match_value;
  out["class"] = store::message_class_name(rule.label);
  out["builtin"] = rule.builtin;
  out["hits"] = rule.hits;
  return out;
}

json::Value label_outcome_json(const LabelOutcome& outcome) {
  json::Value out = json::Value::object();
  out["messageId"] = outcome.messageId;
  out["class"] = store::message_class_name(outcome.messageClass);
  out["source"] = label_source_name(outcome.source);
  out["ruleId"] = outcome.ruleId;
  out["reason"] = outcome.reason;
  return out;
}

json::Value rule_suggestion_json(const RuleSuggestion& suggestion) {
  json::Value out = json::Value::object();
  write_rule_kind_field(out, suggestion.kind);
  out["value"] = suggestion.value;
  out["class"] = store::message_class_name(suggestion.label);
  out["count"] = suggestion.count;
  out["sampleMessageIds"] = suggestion.sample_message_ids;
  return out;
}

json::Value correction_result_json(const CorrectionResult& result) {
  json::Value out = json::Value::object();
  out["outcome"] = label_outcome_json(result.outcome);
  // The null is wrapped in a json::Value so that both branches have one type; the member is
  // present even without a suggestion.
  out["suggestion"] =
      result.suggestion ? rule_suggestion_json(*result.suggestion) : json::Value(nullptr);
  return out;
}

std::expected<RuleSuggestion, json::JsonError> read_rule_suggestion(const json::Value& value) {
  return json::read_record(
      value, "RuleSuggestion",
      [](json::RecordReader& r) {
        RuleSuggestion s;
        // The result is cast directly to the enum, so this list must keep the order of
        // kKindJsonNames. The class list below depends on the order of MessageClass in the same
        // way.
        s.kind = static_cast<MatchKind>(
            r.required_enum("kind", {"fromAddr", "fromDomain", "subjectRegex"}));
        // The value is taken as it comes: a subjectRegex pattern is not compiled here, so a
        // successful read does not show that it works as a rule.
        s.value = r.required<std::string>("value");
        s.label = static_cast<MessageClass>(
            r.required_enum("class", {"important", "notification", "newsletter", "promotion"}));
        s.count = r.required<std::uint32_t>("count");
        s.sample_message_ids = r.required<std::vector<std::string>>("sampleMessageIds");
        return s;
      },
      json::Unknown::ignore);
}

}  // namespace kiv::ai
