/*
 * Creates, rechecks and cancels AI executions against shared runtime state. Creation stamps a
 * context with the current principal and epoch and registers it weakly, so its holders decide how
 * long it lives. Later checks compare that stamp with the present state and look up recorded
 * cancellations and mailbox access. Creation and both kinds of cancellation take the registry
 * gate, while the checks do not, which lets a caller run them with the gate already held.
 */
#include "mail-ai/settings/execution_registry.h"

#include <algorithm>

#include "base/text.h"
#include "base/uuid.h"
#include "mail-ai/account/account_state.h"

namespace kiv::ai {
namespace {

constexpr std::size_t kMaxOperationIdBytes = 256;

AiError no_host_installation() { return ai_error_new("AI_HOST", kHostNotConfigured); }

}  // namespace

// Matches the exact pair, so an id cancelled under one principal does not affect the same id under
// another. Takes only the cancellations lock.
bool ExecutionRuntime::is_cancelled(std::string_view principal, std::string_view operation_id) {
  std::lock_guard lock(registry.cancellations_mutex);
  return registry.cancellations.contains({std::string(principal), std::string(operation_id)});
}

std::expected<std::string, AiError> resolve_ai_principal(ExecutionRuntime& runtime) {
  std::optional<StoredSession> session;
  if (runtime.sessions) session = runtime.sessions->session_copy();
  if (!session) {
    const AiHostInstallation* host = runtime.host();
    if (!host) return std::unexpected(no_host_installation());
    return "local:" + host->installation_id;
  }
  // A signed-in session with a blank address is refused rather than falling back to the "local:"
  // identity. Trimming serves this test only; the address is returned as stored, and later
  // comparisons are exact.
  if (text::trim(session->email).empty()) {
    return std::unexpected(ai_error_new("NEEDS_REAUTH", "Account identity is missing"));
  }
  return std::move(session->email);
}

std::expected<std::shared_ptr<ExecutionContext>, AiError> create_execution_context(
    const std::shared_ptr<ExecutionRuntime>& runtime, std::string resource,
    std::vector<std::string> bound_mailboxes) {
  const AiHostInstallation* host = runtime->host();
  if (!host) return std::unexpected(no_host_installation());
  ExecutionRegistry& registry = runtime->registry;
  // Held to the end: a registration lands wholly before an invalidation,
  // which then cancels it, or wholly after it with the new epoch.
  std::lock_guard gate(registry.gate);
  auto principal = resolve_ai_principal(*runtime);
  if (!principal) return std::unexpected(std::move(principal.error()));
  auto context = std::make_shared<ExecutionContext>();
  // The epoch is read under the gate, so no cancellation of all can raise it between this stamp
  // and the registration below.
  context->scope = Scope{"mail", host->environment, std::move(*principal), std::move(resource),
                         registry.epoch.load()};
  context->bound_mailboxes = std::move(bound_mailboxes);
  context->runtime = runtime;
  std::string id = uuid::v4();
  // The id must be set before the context enters the map, because a cancellation finds its target
  // by asking the context for its id.
  context->set_operation_id(id);
  {
    std::lock_guard calls(registry.calls_mutex);
    // Expired entries are swept here on each registration, which keeps the map from growing with
    // every finished operation.
    std::erase_if(registry.calls, [](const auto& entry) { return entry.second.expired(); });
    registry.calls.insert_or_assign(std::move(id), context);
  }
  return context;
}

// Tests the context's own flag first, then the recorded cancellations, which also catch an id
// cancelled before its execution was registered, and last the authority. It must not take the
// gate, since run_in_execution_gate calls it while holding that mutex.
std::expected<void, std::string> revalidate_execution(const ExecutionContext& execution) {
  if (execution.cancelled->load() || !execution.runtime) {
    return std::unexpected(std::string(kExecutionRevoked));
  }
  if (execution.runtime->is_cancelled(execution.scope.principal, execution.operation_id())) {
    return std::unexpected(std::string(kExecutionRevoked));
  }
  return revalidate_execution_authority(execution);
}

std::expected<void, std::string> revalidate_execution_authority(const ExecutionContext& execution) {
  const auto revoked = [](std::string_view text) { return std::unexpected(std::string(text)); };
  if (!execution.runtime) return revoked(kExecutionRevoked);
  ExecutionRuntime& runtime = *execution.runtime;
  // Superseded: an invalidation came after the context was made.
  if (runtime.registry.epoch.load() != execution.scope.epoch) return revoked(kExecutionRevoked);
  auto principal = resolve_ai_principal(runtime);
  // A principal that cannot be resolved counts as changed. Signing in during a local execution
  // also ends here, as "local:" plus the installation id no longer equals the account address.
  if (!principal || *principal != execution.scope.principal) {
    return revoked(kExecutionPrincipalChanged);
  }
  // An execution bound to no mailbox passes here without needing a mailbox source.
  if (execution.bound_mailboxes.empty()) return {};
  const AiHostInstallation* host = runtime.host();
  if (!host || !host->account_source) return revoked(kMailboxAuthorizationRevoked);
  // The list is asked for afresh on each check, and a failed listing counts as revoked. One
  // missing mailbox fails the whole execution, even if the others are still allowed.
  auto allowed = host->account_source->list_ai_mailboxes();
  if (!allowed) return revoked(kMailboxAuthorizationRevoked);
  for (const auto& mailbox : execution.bound_mailboxes) {
    if (std::find(allowed->begin(), allowed->end(), mailbox) == allowed->end()) {
      return revoked(kMailboxAuthorizationRevoked);
    }
  }
  return {};
}

void cancel_all_ai_operations(ExecutionRuntime& runtime) {
  ExecutionRegistry& registry = runtime.registry;
  std::lock_guard gate(registry.gate);
  // Raising the epoch, say from 1 to 2, makes every context stamped 1 fail its next authority
  // check, independently of the cancel calls below.
  registry.epoch.fetch_add(1);
  // Entries stay; the next registration drops the dead ones.
  std::lock_guard calls(registry.calls_mutex);
  for (const auto& [id, weak] : registry.calls) {
    if (auto context = weak.lock()) cancel_core_execution(*context);
  }
}

std::expected<bool, AiError> cancel_ai_operation(ExecutionRuntime& runtime,
                                                 std::string_view operation_id) {
  // An id of 256 bytes is accepted, one of 257 is refused, so the recorded set never stores an
  // oversized key.
  if (operation_id.empty() || operation_id.size() > kMaxOperationIdBytes) {
    return std::unexpected(ai_error_new("INVALID_ARGUMENT", "invalid operation ID"));
  }
  auto principal = resolve_ai_principal(runtime);
  if (!principal) return std::unexpected(std::move(principal.error()));
  ExecutionRegistry& registry = runtime.registry;
  std::lock_guard gate(registry.gate);
  {
    // Recorded first, so a turn that has not started yet meets it.
    std::lock_guard cancellations(registry.cancellations_mutex);
    registry.cancellations.emplace(*principal, std::string(operation_id));
  }
  std::lock_guard calls(registry.calls_mutex);
  // Scans all entries because the map key is the id given at registration, while the match needs
  // the id the context carries now.
  for (const auto& [id, weak] : registry.calls) {
    auto context = weak.lock();
    if (!context || context->scope.principal != *principal) continue;
    // The id is read between two steps of the operation, never inside one;
    // the lock is let go before the kill, so a cancel never holds up a step.
    bool matches = false;
    {
      std::lock_guard step(context->step);
      matches = context->operation_id() == operation_id;
    }
    if (matches) cancel_core_execution(*context);
  }
  return true;
}

}  // namespace kiv::ai
