// The one-time dispatch of an approved AI draft and the booking of its
// outcome. The dispatch decides again, consumes the user's confirmation,
// and writes the send into the journal as dispatched (committed before it
// returns, so before any byte leaves); a draft's send is journalled once,
// whatever became of it. The outcome is booked over that fact through the
// bound-dispatch table.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "mail-ai/ai_error.h"
#include "mail-ai/chat/drafts/pending_store.h"
#include "mail-ai/send/bound_sends.h"
#include "mail-ai/send/send_decision.h"
#include "mail-ai/send/send_request.h"
#include "mail-ai/settings/execution_registry.h"

namespace kiv::ai {

// The right-hand side of the Message-IDs the program makes; the sent
// archive makes its own with the same domain.
inline constexpr std::string_view kLocalMessageIdDomain = "kiv-mail.local";
inline constexpr std::string_view kAlreadyDispatchedAtDispatch =
    "发送已派发或结果未知，请查询回执，勿重发";
inline constexpr std::string_view kOperationSendDraft = "send_draft";
inline constexpr std::string_view kFactsUnbooked = "发送结果未能落账，请保留引用核对";

// (point, reference): where a test may hold the dispatch (test_pause.h).
using DispatchPause = std::function<void(std::string_view, std::string_view)>;

struct DispatchPorts {
  SendPorts& send;
  const std::shared_ptr<ExecutionRuntime>& runtime;
  BoundSends& bound;
  // hold_at_test_pause when empty.
  DispatchPause pause;
};

// "<" + reference + "@" + the local domain + ">".
std::string bound_message_id(std::string_view reference);

// The identity to send the approved request under, or the refusal; from
// the journal claim on, the draft counts as dispatched.
std::expected<BoundDispatch, AiError> dispatch_ai_send(DispatchPorts& ports,
                                                       const SendRequest& request);

// The fact bound at the dispatch booked with the outcome's state; for a
// delivered "smtp-"/"center-" reference the draft it names is deleted.
std::expected<void, AiError> journal_ai_delivery(ExecutionRuntime& runtime, BoundSends& bound,
                                                 PendingDraftStore& drafts,
                                                 const BoundDispatch& dispatch,
                                                 DeliveryOutcome outcome);

}  // namespace kiv::ai
