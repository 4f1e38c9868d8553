// The user's confirmations of AI drafts, in memory for the life of the
// back end: a token bound to the request's content fingerprint, the stored
// draft's approved-version hash and the execution it was given under.
#pragma once

#include <memory>
#include <string>

#include "mail-ai/corehost/execution.h"
#include "mail-ai/send/guarded_table.h"

namespace kiv::ai {

struct SendApproval {
  std::string fingerprint;    // fingerprint_send_request of the confirmed request
  std::string approved_hash;  // hash_pending_draft of the draft then stored
  std::shared_ptr<ExecutionContext> context;
};

using PendingApprovals = GuardedTable<SendApproval>;

}  // namespace kiv::ai
