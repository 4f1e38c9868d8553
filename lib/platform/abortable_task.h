// A task that can be aborted from any thread. It runs on a strand of its
// own, and an abort is a terminal cancellation delivered on that strand: the
// task ends at its next suspension point (a timer wait ends at once;
// blocking work it handed off runs to its end first and its result is
// dropped).
#pragma once

#include <memory>

#include "platform/async_runtime.h"

namespace kiv::platform {

class AbortHandle {
 public:
  AbortHandle() = default;

  // Asks the task to end; nothing once it has ended or for an empty handle.
  // Returns at once, without waiting for the task.
  void abort() const;
  // The task has ended, by itself or aborted.
  bool ended() const;

  struct State;

 private:
  friend AbortHandle spawn_abortable(AsyncRuntime& runtime, Task<void> task);
  explicit AbortHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Starts `task` detached, on a strand of the runtime's workers.
AbortHandle spawn_abortable(AsyncRuntime& runtime, Task<void> task);

}  // namespace kiv::platform
