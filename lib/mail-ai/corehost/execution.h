// One running AI operation: its scope, the mailboxes it is bound to, its
// operation id, the cancelled flag it shares with the operation's
// connection and the core process registered for cancellation. The
// execution registry creates and registers it; the core host fills the
// process slot.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mail-ai/corehost/scope.h"

namespace kiv::ai {

struct CoreProcess;
struct ExecutionRuntime;

using CancelledFlag = std::shared_ptr<std::atomic<bool>>;

struct ExecutionContext {
  Scope scope;
  std::vector<std::string> bound_mailboxes;
  // The registry, the session holder and the mailbox source it was made
  // with; empty for a context the core host's tests build by hand.
  std::shared_ptr<ExecutionRuntime> runtime;

  CancelledFlag cancelled = std::make_shared<std::atomic<bool>>(false);
  std::mutex registration;
  std::weak_ptr<CoreProcess> process;  // guarded by `registration`

  // Guards no data: the steps of a turn and a cancellation take it so that
  // they do not interleave. Taken after the execution gate, never across a
  // model call.
  std::mutex step;

  // A chat turn may store its own operation id in place of the generated
  // one, so that a cancellation of that id reaches the execution.
  std::string operation_id() const {
    std::lock_guard lock(operation_mutex_);
    return operation_id_;
  }
  void set_operation_id(std::string id) {
    std::lock_guard lock(operation_mutex_);
    operation_id_ = std::move(id);
  }

 private:
  mutable std::mutex operation_mutex_;
  std::string operation_id_;
};

// Sets the flag (never cleared) and kills the registered core at once.
void cancel_core_execution(ExecutionContext& execution);

}  // namespace kiv::ai
