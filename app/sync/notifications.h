// The JSON forms of the new-mail notification records (strictness,
// candidate, decision).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.h"
#include "mail-ai/classify/notify_rules.h"

namespace kiv::app::sync {

// The records themselves are the AI back end's, which decides on them.
using ai::NotifyCandidate;
using ai::NotifyDecision;
using ai::NotifyStrictness;

// Exactly "all", "smart" or "contactsOnly".
std::expected<NotifyStrictness, std::string> read_notify_strictness(const json::Value& value);
json::Value notify_strictness_to_json(NotifyStrictness strictness);

// Every key but "class" required; "class" absent or null is unclassified;
// other keys are ignored.
std::expected<NotifyCandidate, std::string> read_notify_candidate(const json::Value& value);
json::Value notify_candidate_to_json(const NotifyCandidate& candidate);

std::expected<NotifyDecision, std::string> read_notify_decision(const json::Value& value);
json::Value notify_decision_to_json(const NotifyDecision& decision);

}  // namespace kiv::app::sync
