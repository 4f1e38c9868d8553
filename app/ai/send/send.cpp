#include "app/ai/send/send.h"

#include <functional>
#include <memory>
#include <utility>

#include "app/ai/send/delivery.h"
#include "app/ai/send/send_outcome.h"
#include "app/ai/send/send_task.h"
#include "base/text.h"
#include "mail-ai/ai_hooks.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the coroutines here as
// freed by a mismatched operator delete; the frame's new and delete are
// Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kiv::app::commands {

platform::Task<Envelope> ai_send_draft(AppState& state, ai::SendRequest req) {
  std::shared_ptr<ai::AiHooks> hooks = state.ai_hooks;
  std::move_only_function<std::expected<ai::SendDecision, ai::AiError>()> decide =
      [hooks, request = req]() mutable { return hooks->decide_ai_send(std::move(request)); };
  auto deciding = run_send_task<ai::SendDecision>(state, std::move(decide));
  auto decided = co_await std::move(deciding);
  if (!decided) co_return Envelope::failure(redacted(decided.error()));
  const auto* approved = std::get_if<ai::SendApproved>(&*decided);
  if (!approved) co_return Envelope::success(send_outcome_value(send_outcome_of(*decided)));
  if (text::is_blank(req.to)) {
    co_return Envelope::success(
        send_outcome_value(ai::SendBlocked{ai::BlockReason::emptyRecipients}));
  }
  const ai::SendApproved held = *approved;
  auto delivering = deliver_ai_draft(state, std::move(req), held);
  auto delivered = co_await std::move(delivering);
  if (!delivered) co_return Envelope::failure(std::move(delivered.error()));
  co_return Envelope::success(send_outcome_value(*delivered));
}

}  // namespace kiv::app::commands
