/*
 * Carries an approved draft from decision to journalled claim, and later books what became of it.
 * dispatch_ai_send decides first, then obtains an execution (the one from the confirmation, or a
 * new one) and claims the send under the execution gate. The claim writes the fact to the journal
 * before binding fact and execution in memory under the send's reference. journal_ai_delivery
 * needs that binding, so it works only after a dispatch in the same run.
 */
#include "mail-ai/send/dispatch.h"

#include <mutex>

#include "mail-ai/account/account_state.h"
#include "mail-ai/send/confirmation.h"
#include "mail-ai/send/test_pause.h"

namespace kiv::ai {
namespace {

// A hook in the ports replaces the default hold; the two are never both run.
void pause_at(DispatchPorts& ports, std::string_view point, std::string_view reference) {
  if (ports.pause) {
    ports.pause(point, reference);
  } else {
    hold_at_test_pause(point, reference);
  }
}

// The human approval is consumed here, once: of two dispatches racing with
// one token only the first to take it goes on.
std::expected<std::shared_ptr<ExecutionContext>, AiError> take_approval(
    PendingApprovals& approvals, const SendRequest& request) {
  std::shared_ptr<ExecutionContext> context;
  const bool locked = approvals.with_lock([&](PendingApprovals::Map& map) {
    const auto found = map.find(request.confirmationToken.value_or(""));
    if (found == map.end()) return;
    // The pointer is moved out before the erase destroys the rest of the approval. Nothing puts
    // the entry back, so if a later step refuses the send, the user has to confirm again.
    context = std::move(found->second.context);
    map.erase(found);
  });
  if (!locked || !context) return std::unexpected(send_scope_error("approval gone"));
  return context;
}

// A human-approved send runs under the execution opened at its confirmation, so a revocation since
// then still counts against it. Other sends get a fresh execution here.
std::expected<std::shared_ptr<ExecutionContext>, AiError> send_execution(
    DispatchPorts& ports, const SendRequest& request) {
  if (request.humanApproved) return take_approval(ports.send.approvals, request);
  return create_execution_context(ports.runtime, "mailbox:" + request.accountId,
                                  {request.accountId});
}

// Principal, environment, resource and epoch come from the execution's scope, not from the
// request, so the fact is filed under what was actually authorised. Fields not set here keep their
// defaults until an outcome is known.
FactRecord dispatched_fact(const ExecutionContext& context, const SendRequest& request,
                           std::string reference, std::string message_id, std::string session_id) {
  FactRecord fact;
  fact.request_ref = std::move(reference);
  fact.kind = std::string(send_route(request.accountId));
  fact.principal = context.scope.principal;
  fact.environment = context.scope.environment;
  fact.resource = context.scope.resource;
  fact.epoch = context.scope.epoch;
  fact.operation = std::string(kOperationSendDraft);
  fact.session_id = std::move(session_id);
  fact.request_hash = fingerprint_send_request(request);
  fact.idempotency_uuid = request.draftId;
  fact.effect_id = std::move(message_id);
  fact.state = FactState::dispatched;
  return fact;
}

// Steps under the execution gate: still valid, the draft still there, the
// vendor identity, the durable claim, then the two bindings.
std::expected<BoundDispatch, AiError> claim_under_gate(DispatchPorts& ports,
                                                       const std::shared_ptr<ExecutionContext>& ctx,
                                                       const SendRequest& request,
                                                       SendAudit audit) {
  // Draft "d7" on the smtp route gets the reference "smtp-d7" and the Message-ID
  // "<smtp-d7@kiv-mail.local>", so either can be derived again from the request.
  BoundDispatch out{bound_message_id(send_reference(request)), send_reference(request)};
  // Held until return, so the validity check and the claim form one step for everyone else who
  // takes this gate, register_send_approval included.
  std::lock_guard gate(ports.runtime->registry.gate);
  if (auto valid = revalidate_execution(*ctx); !valid) {
    return std::unexpected(send_scope_error(valid.error()));
  }
  // The decision ran without the gate, so the draft may have gone since. Only the success of the
  // load matters; its content is not used.
  if (auto draft = load_send_draft(ports.send, request); !draft) {
    return std::unexpected(std::move(draft.error()));
  }
  std::optional<StoredSession> session;
  if (ports.runtime->sessions) session = ports.runtime->sessions->session_copy();
  if (!session) return std::unexpected(send_scope_error("no vendor session"));
  // A mail-center fact is settled later only under the same vendor user id;
  // claimed without one it could never be.
  if (session->user_id.empty() && send_route(request.accountId) == "center") {
    return std::unexpected(send_scope_error("no vendor user id"));
  }
  const AiHostInstallation* host = ports.runtime->host();
  if (!host) return std::unexpected(ai_error_new("AI_HOST", kHostNotConfigured));
  FactRecord fact =
      dispatched_fact(*ctx, request, out.request_ref, out.message_id, session->user_id);
  // The point of no return: the checks that can still refuse without a trace come before it. A
  // missing journal gets the same answer as a claim that does not succeed.
  if (!host->journal || !host->journal->begin_dispatch(fact)) {
    return std::unexpected(ai_error_new(kAlreadyDispatchedCode, kAlreadyDispatchedAtDispatch));
  }
  // If either binding fails, the send is refused but the journalled claim stays, so a new
  // confirmation of the draft is refused as already dispatched.
  const bool facts_bound = ports.bound.facts.with_lock(
      [&](GuardedTable<FactRecord>::Map& map) { map.insert_or_assign(out.request_ref, fact); });
  if (!facts_bound) return std::unexpected(send_scope_error("bound facts lock"));
  const bool context_bound = ports.bound.contexts.with_lock(
      [&](GuardedTable<std::shared_ptr<ExecutionContext>>::Map& map) {
        map.insert_or_assign(out.request_ref, ctx);
      });
  if (!context_bound) return std::unexpected(send_scope_error("bound contexts lock"));
  record_send_audit(ports.send, audit, request, "bound-dispatch");
  return out;
}

}  // namespace

std::string bound_message_id(std::string_view reference) {
  return "<" + std::string(reference) + "@" + std::string(kLocalMessageIdDomain) + ">";
}

std::expected<BoundDispatch, AiError> dispatch_ai_send(DispatchPorts& ports,
                                                       const SendRequest& request) {
  auto decision = decide_ai_send(ports.send, request);
  if (!decision) return std::unexpected(std::move(decision.error()));
  // A decision can succeed without being an approval; any other alternative stops here, before the
  // token is spent.
  const auto* approved = std::get_if<SendApproved>(&*decision);
  if (!approved) return std::unexpected(send_scope_error("not approved"));
  const std::string reference = send_reference(request);
  pause_at(ports, kPauseAfterDecision, reference);
  auto context = send_execution(ports, request);
  if (!context) return std::unexpected(std::move(context.error()));
  auto bound = claim_under_gate(ports, *context, request, approved->audit);
  if (bound) pause_at(ports, kPauseAfterClaim, reference);
  return bound;
}

std::expected<void, AiError> journal_ai_delivery(ExecutionRuntime& runtime, BoundSends& bound,
                                                 PendingDraftStore& drafts,
                                                 const BoundDispatch& dispatch,
                                                 DeliveryOutcome outcome) {
  // This is a copy, so the table keeps the fact as dispatched and only the journal receives the
  // new state.
  std::optional<FactRecord> fact = bound.fact(dispatch.request_ref);
  if (!fact) return std::unexpected(send_scope_error("not bound"));
  fact->state = delivery_fact_state(outcome);
  const AiHostInstallation* host = runtime.host();
  if (!host) return std::unexpected(ai_error_new("AI_HOST", kHostNotConfigured));
  // Copied now because the fact is moved into the journal below, and the draft deletion still
  // needs its principal.
  const std::string principal = fact->principal;
  if (!host->journal || !host->journal->record_outcome(std::move(*fact))) {
    return std::unexpected(ai_error_new("AI_FACTS", kFactsUnbooked));
  }
  // Queued, failed and unknown sends keep their draft.
  if (outcome != DeliveryOutcome::delivered) return {};
  const std::string_view key = dispatch.request_ref;
  std::string_view draft_id;
  for (std::string_view prefix : {std::string_view("smtp-"), std::string_view("center-")}) {
    // "center-d7" yields "d7". A reference with neither prefix leaves the id empty, and nothing is
    // deleted.
    if (key.size() >= 5 && key.starts_with(prefix)) draft_id = key.substr(prefix.size());
  }
  if (draft_id.empty()) return {};
  // Deletion follows the booking, so an error here means the draft remained although the outcome
  // is already in the journal.
  if (auto deleted = drafts.delete_pending_draft(principal, draft_id); !deleted) {
    return std::unexpected(std::move(deleted.error()));
  }
  return {};
}

}  // namespace kiv::ai
