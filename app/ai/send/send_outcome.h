// What the web UI's send of an AI draft answers: the three forms of the send
// decision, and queued, which only the mail-center delivery gives.
#pragma once

#include <string>
#include <variant>

#include "base/json_value.h"
#include "mail-ai/send/send_decision.h"

namespace kiv::app {

struct SendQueued {
  std::string reference;  // the dispatch's request reference
  bool operator==(const SendQueued&) const = default;
};

using SendOutcome =
    std::variant<ai::SendApproved, ai::SendRequiresHuman, ai::SendBlocked, SendQueued>;

SendOutcome send_outcome_of(ai::SendDecision decision);

// {"kind", then "audit" | "reference" | "reason" and "draft" | "reason"}.
json::Value send_outcome_value(const SendOutcome& outcome);

}  // namespace kiv::app
