/*
 * Turns a send decision into the wider outcome type, which adds queued, and writes any outcome as
 * JSON.
 */
#include "app/ai/send/send_outcome.h"

#include "mail-ai/chat/drafts/draft_records.h"

namespace kiv::app {

SendOutcome send_outcome_of(ai::SendDecision decision) {
  // Each alternative moves over unchanged, so this path cannot yield SendQueued.
  return std::visit([](auto&& form) -> SendOutcome { return std::move(form); },
                    std::move(decision));
}

json::Value send_outcome_value(const SendOutcome& outcome) {
  json::Value out = json::Value::object();
  if (const auto* approved = std::get_if<ai::SendApproved>(&outcome)) {
    out["kind"] = "approved";
    out["audit"] = ai::send_audit_name(approved->audit);
  } else if (const auto* queued = std::get_if<SendQueued>(&outcome)) {
    out["kind"] = "queued";
    out["reference"] = queued->reference;
  } else if (const auto* asks = std::get_if<ai::SendRequiresHuman>(&outcome)) {
    out["kind"] = "requireHuman";
    out["reason"] = ai::human_reason_name(asks->reason);
    out["draft"] = ai::draft_view_value(asks->draft);
  } else {
    // Blocked is the one form left here; a further alternative in SendOutcome needs its own branch
    // above, or std::get throws std::bad_variant_access.
    out["kind"] = "blocked";
    out["reason"] = ai::block_reason_name(std::get<ai::SendBlocked>(outcome).reason);
  }
  return out;
}

}  // namespace kiv::app
