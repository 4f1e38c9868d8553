// The checks that hold a guarded send to its scope outside the send itself:
// right before a dispatched message leaves, the execution that owns it must
// still hold; and when the mail center later reports what became of a
// send, its fact is booked only while the same vendor identity, the same
// mailbox and a valid execution still stand. Every refusal is the one
// AI_SEND_SCOPE answer; the inner reason stays here.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "mail-ai/ai_error.h"
#include "mail-ai/chat/drafts/pending_store.h"
#include "mail-ai/corehost/execution.h"
#include "mail-ai/send/bound_sends.h"
#include "mail-ai/settings/execution_registry.h"

namespace kiv::ai {

// The execution bound to the dispatch's reference is still valid (checked
// while the table is locked); else AI_SEND_SCOPE.
std::expected<void, AiError> check_send_scope(BoundSends& bound, const BoundDispatch& dispatch);

// An error to answer as it is, or an inner reason the caller answers as
// AI_SEND_SCOPE.
using BookingRefusal = std::variant<AiError, std::string>;

// Under the execution gate, while `fresh` still holds: the fact booked with
// the outcome's state, and for a delivered send the pending draft named by
// the fact's idempotency id deleted.
std::expected<void, BookingRefusal> book_center_outcome(ExecutionContext& fresh, FactRecord fact,
                                                        DeliveryOutcome outcome,
                                                        PendingDraftStore& drafts);

// Books what the mail center reported for the principal's first "center"
// fact under `reference`: only for the vendor identity that dispatched it
// (the fact's session id), its mailbox, and a fresh execution bound to that
// mailbox. Never creates a fact.
std::expected<void, AiError> validate_send_scope(const std::shared_ptr<ExecutionRuntime>& runtime,
                                                 PendingDraftStore& drafts,
                                                 std::string_view reference,
                                                 DeliveryOutcome outcome);

}  // namespace kiv::ai
