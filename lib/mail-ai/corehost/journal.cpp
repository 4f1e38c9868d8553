/*
 * Names the fact states and compares the identity of two records, both without touching a journal.
 */
#include "mail-ai/corehost/journal.h"

#include <array>

namespace kiv::ai {

std::string_view fact_state_name(FactState state) {
  // Indexed by the enum's value, so it must keep FactState's order: pending_unknown is 5 and reads
  // names[5].
  static constexpr std::array<std::string_view, 9> names = {
      "dispatched", "response_received", "completed", "rejected", "cancelled", "pending_unknown",
      "failed",     "succeeded",         "queued"};
  return names[static_cast<std::size_t>(state)];
}

// Leaves out idempotency_uuid, which record_reconciliation compares separately.
bool same_dispatch_identity(const FactRecord& a, const FactRecord& b) {
  return a.principal == b.principal && a.epoch == b.epoch && a.resource == b.resource &&
         a.environment == b.environment && a.kind == b.kind && a.operation == b.operation &&
         a.session_id == b.session_id && a.request_hash == b.request_hash &&
         a.request_ref == b.request_ref;
}

}  // namespace kiv::ai
