/*
 * Passes both commands straight to the AI hooks and wraps the answer in an envelope, with error
 * texts redacted first.
 */
#include "app/ai/settings/execution.h"

#include "app/redact.h"
#include "mail-ai/ai_hooks.h"

namespace kiv::app::commands {

Envelope ai_execution_facts(AppState& state, std::optional<std::string> account_id) {
  // An absent account id and an empty one make the same call.
  auto facts = state.ai_hooks->list_execution_facts(account_id ? *account_id : std::string());
  if (!facts) return Envelope::failure(redacted(facts.error()));
  return Envelope::success(std::move(*facts));
}

Envelope ai_execution_cancel(AppState& state, std::string operation_id) {
  auto cancelled = state.ai_hooks->cancel_ai_operation(operation_id);
  if (!cancelled) return Envelope::failure(redacted(cancelled.error()));
  return Envelope::success(*cancelled);
}

}  // namespace kiv::app::commands
