// The core host's part of one running AI operation: the cancelled flag it
// shares with the operation's connection, and the core process registered
// for cancellation.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

namespace kiv::ai {

struct CoreProcess;

using CancelledFlag = std::shared_ptr<std::atomic<bool>>;

struct ExecutionContext {
  CancelledFlag cancelled = std::make_shared<std::atomic<bool>>(false);
  std::mutex registration;
  std::weak_ptr<CoreProcess> process;  // guarded by `registration`
};

// Sets the flag (never cleared) and kills the registered core at once.
void cancel_core_execution(ExecutionContext& execution);

}  // namespace kiv::ai
