#include "app/ai/execution.h"

#include "app/redact.h"
#include "mail-ai/ai_hooks.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the coroutines here as
// freed by a mismatched operator delete; the frame's new and delete are
// Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kiv::app::commands {
namespace {

Envelope redacted_failure(const ai::AiError& error) {
  return Envelope::failure(redact_app_error(AppError(error.code, error.message)));
}

}  // namespace

Envelope ai_execution_facts(AppState& state, std::optional<std::string> account_id) {
  auto facts = state.ai_hooks->list_execution_facts(account_id ? *account_id : std::string());
  if (!facts) return redacted_failure(facts.error());
  return Envelope::success(std::move(*facts));
}

Envelope ai_execution_cancel(AppState& state, std::string operation_id) {
  auto cancelled = state.ai_hooks->cancel_ai_operation(operation_id);
  if (!cancelled) return redacted_failure(cancelled.error());
  return Envelope::success(*cancelled);
}

platform::Task<Envelope> ai_execution_reconcile(AppState& state, std::string reference,
                                                center::Runtime& runtime) {
  (void)runtime;
  std::shared_ptr<ai::AiHooks> hooks = state.ai_hooks;
  auto answer = co_await hooks->reconcile_ai_execution(std::move(reference));
  if (!answer) co_return redacted_failure(answer.error());
  co_return Envelope::success(std::move(*answer));
}

}  // namespace kiv::app::commands
