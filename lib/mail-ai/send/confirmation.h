// The user's confirmation of one AI draft: the request checked once more
// against the stored draft and the journal, a fresh execution for the send,
// and a token bound to exactly this content and this stored version.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "mail-ai/ai_error.h"
#include "mail-ai/corehost/execution.h"
#include "mail-ai/send/approvals.h"
#include "mail-ai/send/send_decision.h"
#include "mail-ai/send/send_request.h"

namespace kiv::ai {

inline constexpr std::string_view kAlreadyDispatchedCode = "AI_SEND_ALREADY_DISPATCHED";
inline constexpr std::string_view kAlreadyDispatchedAtConfirm =
    "发送已派发，请核对回执与发件箱，勿重发";
inline constexpr std::string_view kRecipientsEmpty = "收件人不能为空";
inline constexpr std::string_view kPreviousDeliveryUnreadable = "Cannot query previous delivery";

// "center" for an account id of the mail center ("center:" and more), else
// "smtp".
std::string_view send_route(std::string_view account_id);
// Route + "-" + draft id: the journal reference of the draft's one send.
std::string send_reference(const SendRequest& request);

// Under the execution gate, while the execution still holds, the token is
// entered with its approval (one under the same token is replaced). Any
// refusal is AI_SEND_SCOPE; nothing is entered then.
std::expected<void, AiError> register_send_approval(ExecutionContext& context,
                                                    SendApproval approval,
                                                    PendingApprovals& approvals,
                                                    const std::string& token);

// The token of a new confirmation of `request` (only draftId, accountId,
// to, subject and body are read). Refused when the draft cannot be loaded,
// its send was ever journalled, or the recipients are blank.
std::expected<std::string, AiError> check_ai_send(SendPorts& ports,
                                                  const std::shared_ptr<ExecutionRuntime>& runtime,
                                                  const SendRequest& request);

}  // namespace kiv::ai
