/*
 * Maps a delivery outcome to the journal state it books, and looks up a bound fact, copied out
 * under the table's lock so that a caller's changes never reach the table.
 */
#include "mail-ai/send/bound_sends.h"

namespace kiv::ai {

FactState delivery_fact_state(DeliveryOutcome outcome) {
  switch (outcome) {
    case DeliveryOutcome::delivered:
      return FactState::succeeded;
    case DeliveryOutcome::queued:
      return FactState::queued;
    case DeliveryOutcome::failed:
      return FactState::failed;
    case DeliveryOutcome::unknown:
      return FactState::pending_unknown;
  }
  // Reached only by a value outside the enumerators, which counts as unknown.
  return FactState::pending_unknown;
}

std::optional<FactRecord> BoundSends::fact(std::string_view reference) {
  std::optional<FactRecord> out;
  facts.with_lock([&](GuardedTable<FactRecord>::Map& map) {
    if (auto found = map.find(std::string(reference)); found != map.end()) out = found->second;
  });
  return out;
}

}  // namespace kiv::ai
