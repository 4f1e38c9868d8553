// The user's confirmations of AI drafts, in memory for the life of the
// back end: a token bound to the request's content fingerprint, the stored
// draft's approved-version hash and the execution it was given under.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "mail-ai/corehost/execution.h"

namespace kiv::ai {

struct SendApproval {
  std::string fingerprint;    // fingerprint_send_request of the confirmed request
  std::string approved_hash;  // hash_pending_draft of the draft then stored
  std::shared_ptr<ExecutionContext> context;
};

class PendingApprovals {
 public:
  using Map = std::unordered_map<std::string, SendApproval>;

  // Runs `use` on the map under its lock; false (and `use` not run) when a
  // holder died mid-change.
  bool with_lock(const std::function<void(Map&)>& use);
  // Tests: as after a holder died mid-change.
  void poison();

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  Map approvals_;
};

}  // namespace kiv::ai
