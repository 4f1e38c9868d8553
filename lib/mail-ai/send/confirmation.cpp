/*
 * Turns the user's confirmation into a token for one send. check_ai_send loads the draft, refuses
 * one whose send is already in the journal, opens an execution for the mailbox and fingerprints
 * both the request and the stored draft; register_send_approval then files these under the token.
 * The approval waits in the shared approvals table for the dispatch that takes it out.
 * Confirmation and dispatch must both build the journal key with send_reference, or an earlier
 * send would go unnoticed.
 */
#include "mail-ai/send/confirmation.h"

#include <algorithm>
#include <mutex>

#include "base/text.h"
#include "base/uuid.h"
#include "mail-ai/settings/execution_registry.h"

namespace kiv::ai {

std::string_view send_route(std::string_view account_id) {
  return account_id.size() >= 7 && account_id.starts_with("center:") ? "center" : "smtp";
}

// Account "center:9" with draft "d7" gives "center-d7"; the account id itself does not appear.
std::string send_reference(const SendRequest& request) {
  return std::string(send_route(request.accountId)) + "-" + request.draftId;
}

std::expected<void, AiError> register_send_approval(ExecutionContext& context,
                                                    SendApproval approval,
                                                    PendingApprovals& approvals,
                                                    const std::string& token) {
  if (!context.runtime) return std::unexpected(send_scope_error("no runtime"));
  // The dispatch takes the same two locks in the same order.
  std::lock_guard gate(context.runtime->registry.gate);
  // The gate stays held from this check to the insert, so no other holder of the gate can act
  // between the two.
  if (!revalidate_execution(context)) return std::unexpected(send_scope_error("revoked"));
  const bool entered = approvals.with_lock(
      [&](PendingApprovals::Map& map) { map.insert_or_assign(token, std::move(approval)); });
  if (!entered) return std::unexpected(send_scope_error("approvals lock"));
  return {};
}

std::expected<std::string, AiError> check_ai_send(SendPorts& ports,
                                                  const std::shared_ptr<ExecutionRuntime>& runtime,
                                                  const SendRequest& request) {
  // The header check is the loader's first step.
  auto draft = load_send_draft(ports, request);
  if (!draft) return std::unexpected(std::move(draft.error()));
  const AiHostInstallation* host = ports.runtime.host();
  if (!host) return std::unexpected(ai_error_new("AI_HOST", kHostNotConfigured));
  auto principal = resolve_ai_principal(ports.runtime);
  if (!principal) return std::unexpected(std::move(principal.error()));
  // The dispatch spells the resource the same way; a change on one side alone would make the
  // lookup below miss the fact.
  const std::string resource = "mailbox:" + request.accountId;
  if (!host->journal) {
    return std::unexpected(ai_error_new("AI_FACTS", kPreviousDeliveryUnreadable));
  }
  // Whatever became of it, a journalled send is never confirmed again. Its
  // fact can only be under this key (the dispatch books it under the
  // request's mailbox), so one key read answers, however long the journal.
  const std::string reference = send_reference(request);
  auto fact = host->journal->find_fact(*principal, resource, reference);
  // A failed read refuses too: without an answer, an earlier send cannot be ruled out.
  if (!fact) return std::unexpected(ai_error_new("AI_FACTS", kPreviousDeliveryUnreadable));
  if (*fact) {
    return std::unexpected(ai_error_new(kAlreadyDispatchedCode, kAlreadyDispatchedAtConfirm));
  }
  if (text::is_blank(request.to)) {
    return std::unexpected(ai_error_new("INVALID_ARGUMENT", kRecipientsEmpty));
  }
  auto context = create_execution_context(runtime, resource, {request.accountId});
  if (!context) return std::unexpected(std::move(context.error()));
  std::string token = uuid::v4();
  auto hash = hash_pending_draft(*draft);
  if (!hash) return std::unexpected(std::move(hash.error()));
  // The approval becomes a co-owner of the execution, while the local pointer keeps it alive for
  // the call below.
  SendApproval approval{fingerprint_send_request(request), std::move(*hash), *context};
  auto registered = register_send_approval(**context, std::move(approval), ports.approvals, token);
  if (!registered) return std::unexpected(std::move(registered.error()));
  return token;
}

}  // namespace kiv::ai
