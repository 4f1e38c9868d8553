// The AI host task of the guarded send commands: one back-end operation on
// the blocking pool, awaited by the command's task. Without a pool the
// command fails at once; an operation that throws has no result to hand
// back. As with `await_blocking`, g++ 12 destroys a lambda built inside the
// awaited call twice: callers pass a named operation and name the task
// before awaiting it.
#pragma once

#include <expected>
#include <functional>
#include <utility>

#include "app/ai/send/confirm.h"
#include "app/ai/settings/host_task.h"
#include "app/app_state.h"
#include "app/redact.h"
#include "kiv-core-keyring/blocking_executor.h"
#include "mail-ai/ai_error.h"
#include "platform/async_runtime.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the coroutines here as
// freed by a mismatched operator delete; the frame's new and delete are
// Asio's own pair, so the report is false.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kiv::app {

template <class T>
platform::Task<std::expected<T, ai::AiError>> run_send_task(
    AppState& state, std::move_only_function<std::expected<T, ai::AiError>()> operation) {
  using Outcome = std::expected<T, ai::AiError>;
  if (!state.blocking) {
    co_return std::unexpected(ai::ai_error_new("INTERNAL", kHostExecutorUnavailable));
  }
  std::move_only_function<Outcome()> job = [operation = std::move(operation)]() mutable {
    try {
      return operation();
    } catch (...) {
      return Outcome(std::unexpected(ai::ai_error_new("AI_TASK", kAiTaskEnded)));
    }
  };
  auto waiting = keyring::await_blocking<Outcome>(*state.blocking, std::move(job));
  Outcome outcome = co_await std::move(waiting);
  co_return outcome;
}

}  // namespace kiv::app

#pragma GCC diagnostic pop
