#include "app/ai/send/confirm.h"

#include <memory>
#include <string>
#include <utility>

#include "app/ai/send/send_task.h"
#include "app/redact.h"
#include "mail-ai/ai_hooks.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the coroutines here as
// freed by a mismatched operator delete; the frame's new and delete are
// Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kiv::app::commands {

platform::Task<Envelope> ai_confirm_draft(AppState& state, ai::SendRequest req) {
  std::shared_ptr<ai::AiHooks> hooks = state.ai_hooks;
  std::move_only_function<std::expected<std::string, ai::AiError>()> check =
      [hooks, request = std::move(req)] { return hooks->check_ai_send(request); };
  auto checking = run_send_task<std::string>(state, std::move(check));
  auto token = co_await std::move(checking);
  if (!token) co_return Envelope::failure(redacted(token.error()));
  co_return Envelope::success(json::Value(std::move(*token)));
}

}  // namespace kiv::app::commands
