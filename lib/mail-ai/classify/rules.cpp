/*
 * Turns the user's manual label corrections into proposed sender rules. Corrections are grouped by
 * a normalised sender address, the votes among them choose the class, and an accepted proposal
 * becomes a LabelRule in apply_rule_suggestion. Nothing is stored here: each function returns its
 * result for the caller to keep.
 */
#include "mail-ai/classify/rules.h"

#include <algorithm>

#include "base/digest.h"
#include "base/text.h"
#include "mail-core/content/sanitize_text.h"

namespace kiv::ai {
namespace {

constexpr size_t kMaxSamples = 3;

}  // namespace

std::string_view bare_sender_address(std::string_view sender) {
  std::string_view bare = text::trim(sender);
  const size_t open = bare.rfind('<');
  const size_t close = bare.rfind('>');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close)
    bare = text::trim(bare.substr(open + 1, close - open - 1));
  return bare;
}

std::string normalize_sender_address(std::string_view sender) {
  return mail::text::unicode_lower(bare_sender_address(sender));
}

std::optional<RuleSuggestion> suggest_sender_rule(std::string_view from_addr,
                                                  const std::vector<LabelCorrection>& corrections) {
  const std::string key = normalize_sender_address(from_addr);
  // An empty key would otherwise gather all corrections without a sender into one group.
  if (key.empty()) return std::nullopt;

  std::vector<const LabelCorrection*> matching;
  // Distinct messages, unlike matching: correcting one message twice adds two votes but one id,
  // and so earns no suggestion.
  std::vector<std::string> ids;
  for (const LabelCorrection& c : corrections) {
    if (normalize_sender_address(c.from_addr) != key) continue;
    matching.push_back(&c);
    if (std::ranges::find(ids, c.message_id) == ids.end()) ids.push_back(c.message_id);
  }
  if (ids.size() < 2) return std::nullopt;

  // Every matching correction votes, a second one for the same message too;
  // a later class wins only with strictly more votes.
  store::MessageClass winner = matching.front()->label;
  size_t best = 0;
  // With the labels newsletter, notification, notification, newsletter first leads with 1 vote and
  // notification then takes over with 2.
  for (const LabelCorrection* c : matching) {
    const size_t votes = static_cast<size_t>(std::ranges::count_if(
        matching, [&](const LabelCorrection* other) { return other->label == c->label; }));
    if (votes > best) {
      best = votes;
      winner = c->label;
    }
  }

  RuleSuggestion s;
  s.kind = store::MatchKind::fromAddr;
  s.value = key;
  s.label = winner;
  // Taken before the ids are cut to the samples: five messages give a count of 5 and three sample
  // ids.
  s.count = static_cast<std::uint32_t>(ids.size());
  ids.resize(std::min(ids.size(), kMaxSamples));
  s.sample_message_ids = std::move(ids);
  return s;
}

CorrectionResult suggest_rule_for_correction(std::string message_id, std::string from_addr,
                                             store::MessageClass label,
                                             std::vector<LabelCorrection> recent) {
  // An older correction of the same message must not vote against the new one.
  std::erase_if(recent, [&](const LabelCorrection& c) { return c.message_id == message_id; });
  recent.push_back({message_id, from_addr, label});
  CorrectionResult result;
  result.suggestion = suggest_sender_rule(from_addr, recent);
  // message_id is moved only here, after its last use above.
  result.outcome = {std::move(message_id), label, LabelSource::user, {}, {}};
  return result;
}

std::vector<RuleSuggestion> list_rule_suggestions(const std::vector<SenderCorrections>& groups) {
  std::vector<RuleSuggestion> out;
  for (const SenderCorrections& g : groups)
    if (auto s = suggest_sender_rule(g.from_addr, g.corrections)) out.push_back(std::move(*s));
  return out;
}

std::expected<store::LabelRule, AiError> apply_rule_suggestion(const RuleSuggestion& suggestion) {
  if (text::is_blank(suggestion.value))
    return std::unexpected(AiError{"INVALID_ARGUMENT", std::string(kRuleValueEmpty)});
  if (suggestion.count < 2)
    return std::unexpected(AiError{"INVALID_ARGUMENT", std::string(kTooFewCorrections)});
  store::LabelRule rule;
  // The id depends on the value alone, so accepting the same sender again with another class gives
  // the same id.
  rule.id = "r-" + digest::fnv1a64_hex(suggestion.value);
  rule.match_kind = suggestion.kind;
  rule.match_value = suggestion.value;
  rule.label = suggestion.label;
  return rule;
}

}  // namespace kiv::ai
