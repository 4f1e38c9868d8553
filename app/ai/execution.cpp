#include "app/ai/execution.h"

#include "app/redact.h"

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

}  // namespace kiv::app::commands
