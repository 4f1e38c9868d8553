// The start of one AI operation on one mailbox: prepared (principal,
// provider, consents), bound to the mailbox's resource, its execution
// registered, and the managed credential source attached for the managed
// service. The operation ends when the returned context is released.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "mail-ai/ai_error.h"
#include "mail-ai/settings/core_calls.h"
#include "mail-core/model_config.h"

namespace kiv::ai {

inline constexpr std::string_view kBindingChanged = "Execution changed during mailbox binding";

// Whether an operation of this name is bound to its mailbox: all but
// "phish_review" and "test_connection".
bool is_mailbox_bound_operation(std::string_view operation);

// One AI operation on one mailbox: prepared, bound to "mailbox:" + account id (not for
// "phish_review" and "test_connection"), its execution registered, the managed credential source
// attached when the provider is the managed service. The operation ends when the returned context
// is released.
std::expected<AiCallContext, AiError> begin_ai_operation(const PreparationPorts& back_end,
                                                         ModelSlot slot,
                                                         const mail::SlotConfig& config,
                                                         std::string_view operation,
                                                         std::string_view account_id);

// The binding step on its own, for a preparation already made: a new
// execution for `resource` (bound to `bound_mailboxes`, none for an unbound
// one) takes the prepared one's place when principal and epoch still
// agree, else AI_CANCELLED "Execution changed during mailbox binding" and
// neither survives. The digest binds its mailspace through it.
std::expected<AiCallContext, AiError> bind_ai_operation(const PreparationPorts& back_end,
                                                        AiCallContext prepared,
                                                        std::string resource,
                                                        std::vector<std::string> bound_mailboxes);

}  // namespace kiv::ai
