/*
 * Gives work on a single mailbox a handle around a registered execution context. Opening creates
 * the context; afterwards each request for the scope and each gated step revalidates it first, so
 * a handle can stop working at any time after a cancellation, a change of account or a loss of
 * mailbox access.
 */
#include "mail-ai/settings/mailbox_execution.h"

#include <mutex>
#include <string>

#include "mail-ai/send/journal/host_installation.h"
#include "mail-ai/settings/execution_registry.h"

namespace kiv::ai {

std::expected<Scope, AiError> MailboxExecution::execution_scope() const {
  if (!context_) return std::unexpected(ai_error_new("AI_CANCELLED", kMailboxExecutionRevoked));
  auto valid = revalidate_execution(*context_);
  // A mailbox AI may not read is a refusal, not a cancellation.
  if (!valid && valid.error() == kMailboxAuthorizationRevoked) {
    return std::unexpected(ai_error_new("AI_SCOPE_DENIED", kMailboxNotAuthorized));
  }
  if (!valid) return std::unexpected(ai_error_new("AI_CANCELLED", kMailboxExecutionRevoked));
  return context_->scope;
}

// The step runs with the gate held, so it must not create or cancel executions: that would lock
// the same non-recursive mutex again. Unlike execution_scope, every failed check gives
// AI_CANCELLED here, and the step is then not run.
std::expected<void, AiError> MailboxExecution::run_in_execution_gate(
    const std::function<std::expected<void, AiError>()>& step) const {
  const auto revoked = [] {
    return std::unexpected(ai_error_new("AI_CANCELLED", kRevokedDomainResult));
  };
  if (!context_ || !context_->runtime) return revoked();
  // The cancellations take the same gate, so none lands inside the step.
  std::lock_guard gate(context_->runtime->registry.gate);
  if (!revalidate_execution(*context_)) return revoked();
  return step();
}

std::expected<std::shared_ptr<MailboxExecution>, AiError> open_mailbox_execution(
    const std::shared_ptr<ExecutionRuntime>& runtime, std::string_view account_id) {
  if (!runtime) return std::unexpected(ai_error_new("AI_HOST", kHostNotConfigured));
  const std::string account(account_id);
  // Binding the account makes each revalidation test its access. Creation does not test it, so a
  // disallowed mailbox is first refused on use.
  auto context = create_execution_context(runtime, "mailbox:" + account, {account});
  if (!context) return std::unexpected(std::move(context.error()));
  return std::make_shared<MailboxExecution>(std::move(*context));
}

}  // namespace kiv::ai
