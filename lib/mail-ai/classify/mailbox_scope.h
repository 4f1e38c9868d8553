// The mailbox checks a model batch passes before its request: every
// message from one mailbox AI may read, and the operation still bound to the
// context that started the request. Classification and commitment
// extraction share them.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail-ai/ai_error.h"
#include "mail-ai/corehost/scope.h"
#include "mail-ai/corehost/session.h"
#include "mail-ai/send/journal/host_installation.h"

namespace kiv::ai {

inline constexpr std::string_view kInitiatingScopeRevoked =
    "Initiating mailbox/account context revoked";
inline constexpr std::string_view kMessageNotAuthorized =
    "Message does not belong to an authorized mailbox";
inline constexpr std::string_view kMixedMailboxes = "A model batch must belong to one mailbox";

// AI_CANCELLED "Initiating mailbox/account context revoked" when a scope is
// given and differs from the operation's in any field; no scope passes.
std::expected<void, AiError> check_initiating_scope(const AiCallContext& operation,
                                                    const std::optional<Scope>& scope);

// The one mailbox of the messages, resolved in one read of the source:
// AI_SCOPE_DENIED "Message does not belong to an authorized mailbox" for the
// first message AI may not read (or a missing source), "A model batch must
// belong to one mailbox" for the first one of another mailbox. The ids must
// not be empty.
std::expected<std::string, AiError> batch_mailbox(const AiMailboxSource* source,
                                                  const std::vector<std::string_view>& message_ids);

}  // namespace kiv::ai
