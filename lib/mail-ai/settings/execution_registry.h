// Every live AI operation of the back end: the epoch, the registered
// execution contexts, the recorded cancellations and the gate that keeps
// creation, cancellation of one operation and cancellation of all from
// interleaving.
//
// Lock order: the gate first; inside it the session lock (principal), then
// the cancellations lock, then the calls lock, then one execution's step
// lock. Nothing takes the gate while holding another of these. The locks
// are plain mutexes: no holder fails while holding one.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json_value.h"
#include "mail-ai/ai_error.h"
#include "mail-ai/corehost/execution.h"
#include "mail-ai/corehost/journal.h"
#include "mail-ai/send/journal/private_store.h"

namespace kiv::ai {

struct AccountState;

inline constexpr std::string_view kExecutionRevoked = "execution revoked";
inline constexpr std::string_view kExecutionPrincipalChanged = "execution principal changed";
inline constexpr std::string_view kMailboxAuthorizationRevoked = "mailbox authorization revoked";

struct ExecutionRegistry {
  // Only grows; read without a lock by preparations that compare it. From 1:
  // the core refuses a session of epoch 0.
  std::atomic<std::uint64_t> epoch{1};

  std::mutex gate;

  std::mutex calls_mutex;
  std::unordered_map<std::string, std::weak_ptr<ExecutionContext>> calls;

  std::mutex cancellations_mutex;
  std::set<std::pair<std::string, std::string>> cancellations;  // (principal, operation id)
};

// The execution state the back end shares with every context it creates:
// the registry, the session holder and the private store, whose
// installation (environment, installation id, mailbox source, journal) is
// set once when the store has opened.
struct ExecutionRuntime {
  ExecutionRuntime(std::shared_ptr<AccountState> session_holder,
                   std::shared_ptr<AiPrivateStore> private_store)
      : sessions(std::move(session_holder)), store(std::move(private_store)) {}

  ExecutionRegistry registry;
  std::shared_ptr<AccountState> sessions;
  std::shared_ptr<AiPrivateStore> store;

  // nullptr until the private store has opened.
  const AiHostInstallation* host() const { return store ? store->installation.get() : nullptr; }

  // Whether the pair was recorded by a cancellation.
  bool is_cancelled(std::string_view principal, std::string_view operation_id);
};

// The signed-in account's e-mail address as stored, else "local:" and the
// installation id.
std::expected<std::string, AiError> resolve_ai_principal(ExecutionRuntime& runtime);

// A new context with a fresh operation id, registered under it. Resource:
// "operation:" + name, or "mailbox:" + id for a context bound to a mailbox.
std::expected<std::shared_ptr<ExecutionContext>, AiError> create_execution_context(
    const std::shared_ptr<ExecutionRuntime>& runtime, std::string resource,
    std::vector<std::string> bound_mailboxes);

// Before a side effect: nothing, or "execution revoked", "execution
// principal changed" or "mailbox authorization revoked".
std::expected<void, std::string> revalidate_execution(const ExecutionContext& execution);
// The same checks but the execution's own cancellation: its epoch, its
// principal and its mailboxes still hold.
std::expected<void, std::string> revalidate_execution_authority(const ExecutionContext& execution);

// One epoch further and every registered execution cancelled. Never fails.
void cancel_all_ai_operations(ExecutionRuntime& runtime);

// Records (principal, id) and cancels every live execution of that
// principal whose operation id is `operation_id`; true also when none runs.
std::expected<bool, AiError> cancel_ai_operation(ExecutionRuntime& runtime,
                                                 std::string_view operation_id);

// The principal's journal as a JSON array, one key-sorted object per fact,
// without facts of mailboxes AI may no longer use; only those of
// "mailbox:" + `account_id` when it is not empty.
std::expected<json::Value, AiError> list_execution_facts(ExecutionRuntime& runtime,
                                                         std::string_view account_id);

// Every field under its own key, absent optional ones as null.
json::Value execution_fact_json(const FactRecord& fact);

}  // namespace kiv::ai
