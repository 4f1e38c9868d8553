/*
 * Guards a model batch in two steps. batch_mailbox settles which single mailbox the messages come
 * from, and check_initiating_scope compares the operation's scope with the one the caller began
 * in.
 */
#include "mail-ai/classify/mailbox_scope.h"

namespace kiv::ai {

std::expected<void, AiError> check_initiating_scope(const AiCallContext& operation,
                                                    const std::optional<Scope>& scope) {
  if (!scope) return {};
  if (*scope == operation.scope) return {};
  return std::unexpected(ai_error_new("AI_CANCELLED", kInitiatingScopeRevoked));
}

std::expected<std::string, AiError> batch_mailbox(
    const AiMailboxSource* source, const std::vector<std::string_view>& message_ids) {
  const auto denied = [] {
    return std::unexpected(ai_error_new("AI_SCOPE_DENIED", kMessageNotAuthorized));
  };
  if (!source || message_ids.empty()) return denied();
  const std::vector<std::expected<std::string, std::string>> accounts =
      source->message_accounts(message_ids);
  // A list of another length cannot be matched to the ids. Equal lengths also make front() valid
  // below, as the ids are not empty here.
  if (accounts.size() != message_ids.size()) return denied();
  for (const auto& account : accounts) {
    if (!account) return denied();
    if (*account != *accounts.front()) {
      return std::unexpected(ai_error_new("AI_SCOPE_DENIED", kMixedMailboxes));
    }
  }
  return *accounts.front();
}

}  // namespace kiv::ai
