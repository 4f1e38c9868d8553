// The pending-draft operations of the back end's interface: the list of
// the signed-in principal's drafts that are still pending, and a discard.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "mail-ai/ai_error.h"
#include "mail-ai/chat/drafts/draft_records.h"
#include "mail-ai/chat/drafts/pending_store.h"
#include "mail-ai/settings/execution_registry.h"

namespace kiv::ai {

inline constexpr std::string_view kDeliveryFactsUnreadable = "Cannot query delivery facts";

// The delivery route of a draft's mailbox: "center" for "center:" ids,
// else "smtp"; a delivery's request reference is route + "-" + draft id.
std::string_view draft_delivery_route(std::string_view account_id);
std::string draft_delivery_reference(const DraftView& view);

// The principal's drafts of mailboxes AI may still use and whose delivery
// the journal has not recorded, in the store's order.
std::expected<std::vector<DraftView>, AiError> list_pending_ai_drafts(ExecutionRuntime& runtime,
                                                                      PendingDraftStore& store);

// Deletes the principal's draft; the id as given (the command trims it).
std::expected<bool, AiError> discard_pending_ai_draft(ExecutionRuntime& runtime,
                                                      PendingDraftStore& store,
                                                      std::string_view id);

}  // namespace kiv::ai
