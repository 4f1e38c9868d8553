// Delivery of an approved AI draft: nothing leaves before the back end has
// journalled its one-time dispatch, and a dispatched draft is never sent
// again by this path. The local route sends an RFC 5322 message under the
// dispatch's Message-ID through the mail sender with sent-archive
// bookkeeping; the mail-center route hands the draft to the center's
// outbound queue. Every outcome is booked: sent, queued, failed where
// nothing can have left, and unknown for everything else, which answers
// AI_SEND_PENDING with the reference for the user to reconcile.
#pragma once

#include <expected>
#include <string_view>

#include "app/ai/send/send_outcome.h"
#include "app/app_state.h"
#include "app/error.h"
#include "mail-ai/send/send_request.h"
#include "platform/async_runtime.h"

namespace kiv::app {

inline constexpr std::string_view kSendPendingCode = "AI_SEND_PENDING";
// Each followed by the reference and "）".
inline constexpr std::string_view kCenterSendPending = "发送结果未确认，请查询回执，勿重发（";
inline constexpr std::string_view kLocalSendPending = "发送结果未确认；请核对邮箱或回执，勿重发（";
inline constexpr std::string_view kBoundIdentityInvalid = "Invalid bound message identity";

// The approved request delivered by the route its account id names
// ("center:" exactly: the mail center): the held approval after a local
// send, queued with the reference after a mail-center one, or the error.
platform::Task<std::expected<SendOutcome, AppError>> deliver_ai_draft(AppState& state,
                                                                      ai::SendRequest request,
                                                                      ai::SendApproved approved);

}  // namespace kiv::app
