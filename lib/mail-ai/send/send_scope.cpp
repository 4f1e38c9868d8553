/*
 * Revalidates an execution at two moments of a send: just before a dispatched message leaves, and
 * when the mail center's result comes back. The late result is handled from the journal: the fact
 * found under the reference gives the vendor identity and the mailbox, a fresh execution is
 * created for that mailbox, and the fact is booked under the registry gate. Inner reasons travel
 * as text until they are turned into a scope error.
 */
#include "mail-ai/send/send_scope.h"

#include <algorithm>
#include <mutex>

#include "mail-ai/account/account_state.h"

namespace kiv::ai {
namespace {

constexpr std::string_view kMailboxPrefix = "mailbox:";

AiError host_not_configured() { return ai_error_new("AI_HOST", kHostNotConfigured); }

// The signed-in vendor identity is the one the fact was dispatched under.
bool same_vendor_identity(ExecutionRuntime& runtime, const FactRecord& fact) {
  // No session store, no signed-in session or an empty user id all count as a different identity,
  // so an empty session id in a fact can never match.
  if (!runtime.sessions) return false;
  const std::optional<StoredSession> session = runtime.sessions->session_copy();
  return session && !session->user_id.empty() && session->user_id == fact.session_id;
}

}  // namespace

std::expected<void, AiError> check_send_scope(BoundSends& bound, const BoundDispatch& dispatch) {
  // Starts as a refusal, so a missing or null entry needs no branch of its own; only a passed
  // revalidation clears it.
  std::expected<void, AiError> out = std::unexpected(send_scope_error("not bound"));
  const bool locked =
      bound.contexts.with_lock([&](GuardedTable<std::shared_ptr<ExecutionContext>>::Map& map) {
        const auto found = map.find(dispatch.request_ref);
        if (found == map.end() || !found->second) return;
        if (auto valid = revalidate_execution(*found->second); !valid) {
          out = std::unexpected(send_scope_error(valid.error()));
          return;
        }
        out = {};
      });
  if (!locked) return std::unexpected(send_scope_error("send-scope table lock"));
  return out;
}

std::expected<void, BookingRefusal> book_center_outcome(ExecutionContext& fresh, FactRecord fact,
                                                        DeliveryOutcome outcome,
                                                        PendingDraftStore& drafts) {
  if (!fresh.runtime) return std::unexpected(std::string("no runtime"));
  ExecutionRuntime& runtime = *fresh.runtime;
  // Serialised with cancellation and with the creation of executions.
  std::lock_guard gate(runtime.registry.gate);
  // Checked only once the gate is held: a check made earlier could be overtaken by a cancellation
  // that takes the gate first.
  if (auto valid = revalidate_execution(fresh); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  fact.state = delivery_fact_state(outcome);
  const AiHostInstallation* host = runtime.host();
  if (!host) return std::unexpected(host_not_configured());
  if (!host->journal) return std::unexpected(std::string("no journal"));
  // Copied now because the fact is moved into the journal below, while the draft's deletion still
  // needs both.
  const std::string principal = fact.principal;
  const std::string draft_id = fact.idempotency_uuid;
  const bool succeeded = fact.state == FactState::succeeded;
  if (auto booked = host->journal->record_outcome(std::move(fact)); !booked) {
    return std::unexpected(send_scope_error(booked.error()));
  }
  // The draft goes only after the journal has taken the outcome, so a failed booking leaves it in
  // place. A failed deletion is reported although the outcome is already booked.
  if (succeeded) {
    if (auto deleted = drafts.delete_pending_draft(principal, draft_id); !deleted) {
      return std::unexpected(std::move(deleted.error()));
    }
  }
  return {};
}

std::expected<void, AiError> validate_send_scope(const std::shared_ptr<ExecutionRuntime>& runtime,
                                                 PendingDraftStore& drafts,
                                                 std::string_view reference,
                                                 DeliveryOutcome outcome) {
  const AiHostInstallation* host = runtime->host();
  if (!host) return std::unexpected(host_not_configured());
  auto principal = resolve_ai_principal(*runtime);
  if (!principal) return std::unexpected(std::move(principal.error()));
  if (!host->journal) return std::unexpected(send_scope_error("no journal"));
  auto facts = host->journal->find_facts_by_reference(*principal, {std::string(reference)});
  if (!facts) return std::unexpected(send_scope_error(facts.error()));
  auto fact = std::ranges::find_if(*facts, [&](const FactRecord& f) {
    return f.kind == "center" && f.request_ref == reference;
  });
  if (fact == facts->end()) return std::unexpected(send_scope_error("no center fact"));
  if (!same_vendor_identity(*runtime, *fact)) {
    return std::unexpected(send_scope_error("vendor identity"));
  }
  if (!fact->resource.starts_with(kMailboxPrefix)) {
    return std::unexpected(send_scope_error("not a mailbox resource"));
  }
  // A resource of "mailbox:a1" gives the account id "a1", the one mailbox the fresh execution is
  // bound to.
  std::string account_id = fact->resource.substr(kMailboxPrefix.size());
  auto fresh = create_execution_context(runtime, fact->resource, {std::move(account_id)});
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  auto booked = book_center_outcome(**fresh, std::move(*fact), outcome, drafts);
  if (!booked) {
    // An AiError passes through with its own code; a plain text becomes the scope error.
    if (auto* error = std::get_if<AiError>(&booked.error())) return std::unexpected(*error);
    return std::unexpected(send_scope_error(std::get<std::string>(booked.error())));
  }
  return {};
}

}  // namespace kiv::ai
