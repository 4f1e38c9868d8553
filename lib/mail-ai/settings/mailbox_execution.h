// The execution of one AI operation on one mailbox as a command holds it
// from its start to its answer: the scope its model calls must match, and
// the gate its store writes pass so that a cancellation lands either
// before a write or after it, never in the middle.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "mail-ai/ai_error.h"
#include "mail-ai/corehost/execution.h"
#include "mail-ai/corehost/scope.h"

namespace kiv::ai {

inline constexpr std::string_view kMailboxExecutionRevoked = "Execution revoked";
inline constexpr std::string_view kMailboxNotAuthorized = "Execution context no longer authorized";
inline constexpr std::string_view kRevokedDomainResult =
    "Domain result belongs to a revoked execution";

class MailboxExecution {
 public:
  explicit MailboxExecution(std::shared_ptr<ExecutionContext> context)
      : context_(std::move(context)) {}

  // The scope while the operation is authorized; AI_SCOPE_DENIED
  // "Execution context no longer authorized" when AI may not read the
  // mailbox, AI_CANCELLED "Execution revoked" after a cancellation or a new
  // identity.
  std::expected<Scope, AiError> execution_scope() const;

  // Runs `step` under the execution gate while the operation is still
  // authorized; AI_CANCELLED "Domain result belongs to a revoked
  // execution" and nothing run otherwise.
  std::expected<void, AiError> run_in_execution_gate(
      const std::function<std::expected<void, AiError>()>& step) const;

 private:
  std::shared_ptr<ExecutionContext> context_;
};

// A registered execution bound to exactly `account_id`, with the resource
// "mailbox:" + account id.
std::expected<std::shared_ptr<MailboxExecution>, AiError> open_mailbox_execution(
    const std::shared_ptr<ExecutionRuntime>& runtime, std::string_view account_id);

}  // namespace kiv::ai
