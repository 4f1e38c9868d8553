// What binds a dispatched AI send to its later steps, in memory for the
// life of the back end: the journalled fact (for booking the outcome) and
// the execution that owns the send (for the scope check right before the
// message leaves), both under the send's reference. After a restart the
// tables are empty, so nothing dispatched earlier can still be completed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mail-ai/corehost/execution.h"
#include "mail-ai/corehost/journal.h"
#include "mail-ai/send/guarded_table.h"

namespace kiv::ai {

// What became of a guarded send; each books one journal state.
enum class DeliveryOutcome : std::uint8_t { delivered, queued, failed, unknown };

// succeeded, queued, failed, pending_unknown.
FactState delivery_fact_state(DeliveryOutcome outcome);

// The identity a dispatched send must go out under.
struct BoundDispatch {
  std::string message_id;   // "<" + request_ref + "@" + the local domain + ">"
  std::string request_ref;  // route + "-" + draft id

  bool operator==(const BoundDispatch&) const = default;
};

struct BoundSends {
  // reference -> the fact as journalled at the dispatch.
  GuardedTable<FactRecord> facts;
  // reference -> the execution the send runs under.
  GuardedTable<std::shared_ptr<ExecutionContext>> contexts;

  // A copy of the fact bound under the reference; none when the table is
  // broken or holds none.
  std::optional<FactRecord> fact(std::string_view reference);
};

}  // namespace kiv::ai
