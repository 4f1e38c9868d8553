/*
 * Lists the principal's drafts that still wait to be sent, and discards single ones. The listing
 * takes the principal's drafts from the store, drops those whose account is not among the host's
 * mailboxes, then those for which the journal holds a delivery fact. Draft and fact are matched by
 * a reference string built from the account's route and the draft id. A failure at any step ends
 * the listing with an error.
 */
#include "mail-ai/chat/pending_drafts.h"

#include <algorithm>

namespace kiv::ai {

// Only the prefix decides: "center:7" gives "center", while "work" or an empty id gives "smtp".
std::string_view draft_delivery_route(std::string_view account_id) {
  return account_id.starts_with("center:") ? "center" : "smtp";
}

// A draft "ab12" of account "center:7" gives "center-ab12". Facts are looked up by this exact
// text, so a change of format would make delivered drafts show as pending again.
std::string draft_delivery_reference(const DraftView& view) {
  std::string out(draft_delivery_route(view.accountId));
  out += '-';
  out += view.id;
  return out;
}

std::expected<std::vector<DraftView>, AiError> list_pending_ai_drafts(ExecutionRuntime& runtime,
                                                                      PendingDraftStore& store) {
  auto principal = resolve_ai_principal(runtime);
  if (!principal) return std::unexpected(std::move(principal.error()));
  const AiHostInstallation* host = runtime.host();
  if (!host) return std::unexpected(ai_error_new("AI_HOST", kHostNotConfigured));
  // Their own texts stay here.
  if (!host->account_source) return std::unexpected(send_scope_error("no account source"));
  auto accounts = host->account_source->list_ai_mailboxes();
  if (!accounts) return std::unexpected(send_scope_error(accounts.error()));
  if (!host->journal) return std::unexpected(ai_error_new("AI_FACTS", kDeliveryFactsUnreadable));

  auto views = store.principal_drafts(*principal);
  if (!views) return std::unexpected(std::move(views.error()));
  const auto served = [&](const DraftView& view) {
    return std::ranges::find(*accounts, view.accountId) != accounts->end();
  };
  std::erase_if(*views, [&](const DraftView& view) { return !served(view); });
  // The facts under the drafts' delivery references alone, in whatever
  // mailbox: the rest of the journal is not read.
  std::vector<std::string> references;
  // Built after the first filter, so the journal is asked only about drafts that could still be
  // listed.
  for (const DraftView& view : *views) references.push_back(draft_delivery_reference(view));
  auto facts = host->journal->find_facts_by_reference(*principal, references);
  if (!facts) return std::unexpected(ai_error_new("AI_FACTS", kDeliveryFactsUnreadable));
  const auto delivered = [&](const DraftView& view) {
    const std::string reference = draft_delivery_reference(view);
    return std::ranges::any_of(*facts, [&](const FactRecord& fact) {
      // A fact of another kind does not count as a delivery, even under the same reference.
      return (fact.kind == "center" || fact.kind == "smtp") && fact.request_ref == reference;
    });
  };
  std::erase_if(*views, delivered);
  return views;
}

std::expected<bool, AiError> discard_pending_ai_draft(ExecutionRuntime& runtime,
                                                      PendingDraftStore& store,
                                                      std::string_view id) {
  // The principal comes from the runtime and not from the caller, so the id of someone else's
  // draft gives false, just like an unknown id.
  auto principal = resolve_ai_principal(runtime);
  if (!principal) return std::unexpected(std::move(principal.error()));
  return store.delete_pending_draft(*principal, id);
}

}  // namespace kiv::ai
