/*
 * Runs a caller's function on the approvals under the mutex, or returns false without calling it
 * once poisoned.
 */
#include "mail-ai/send/approvals.h"

namespace kiv::ai {

bool PendingApprovals::with_lock(const std::function<void(Map&)>& use) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return false;
  use(approvals_);
  return true;
}

void PendingApprovals::poison() {
  std::lock_guard lock(mutex_);
  poisoned_ = true;
}

}  // namespace kiv::ai
