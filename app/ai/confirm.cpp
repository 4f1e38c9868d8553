#include "app/ai/confirm.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "app/ai/host_task.h"
#include "app/redact.h"
#include "kiv-core-keyring/blocking_executor.h"
#include "mail-ai/ai_hooks.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the coroutines here as
// freed by a mismatched operator delete; the frame's new and delete are
// Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kiv::app::commands {
namespace {

using TokenOutcome = std::expected<std::string, ai::AiError>;

// A job that threw has no result to hand back.
TokenOutcome check_guarded(ai::AiHooks& hooks, const ai::SendRequest& request) {
  try {
    return hooks.check_ai_send(request);
  } catch (...) {
    return std::unexpected(ai::ai_error_new("AI_TASK", kAiTaskEnded));
  }
}

}  // namespace

platform::Task<Envelope> ai_confirm_draft(AppState& state, ai::SendRequest req) {
  if (!state.blocking) {
    co_return Envelope::failure(AppError("INTERNAL", kHostExecutorUnavailable));
  }
  std::shared_ptr<ai::AiHooks> hooks = state.ai_hooks;
  std::move_only_function<TokenOutcome()> job = [hooks, request = std::move(req)]() mutable {
    return check_guarded(*hooks, request);
  };
  TokenOutcome token =
      co_await keyring::await_blocking<TokenOutcome>(*state.blocking, std::move(job));
  if (!token) {
    co_return Envelope::failure(
        redact_app_error(AppError(token.error().code, token.error().message)));
  }
  co_return Envelope::success(json::Value(std::move(*token)));
}

}  // namespace kiv::app::commands
