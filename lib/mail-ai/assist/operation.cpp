/*
 * Starts an AI operation in two steps: a preparation for the account, then a second execution that
 * carries the mailbox binding and takes the prepared one's place. A failure in either step hands
 * back its error and no context, so a caller that holds a context holds a registered execution.
 */
#include "mail-ai/assist/operation.h"

#include <utility>

namespace kiv::ai {

bool is_mailbox_bound_operation(std::string_view operation) {
  return operation != "phish_review" && operation != kProbeOperation;
}

std::expected<AiCallContext, AiError> bind_ai_operation(const PreparationPorts& back_end,
                                                        AiCallContext prepared,
                                                        std::string resource,
                                                        std::vector<std::string> bound_mailboxes) {
  auto record =
      create_execution_context(back_end.execution, std::move(resource), std::move(bound_mailboxes));
  if (!record) return std::unexpected(std::move(record.error()));
  // The registry holds executions weakly: returning drops both.
  if ((*record)->scope.principal != prepared.scope.principal ||
      (*record)->scope.epoch != prepared.scope.epoch) {
    return std::unexpected(ai_error_new("AI_CANCELLED", kBindingChanged));
  }
  // The scope and the credential source are both taken from the new execution before its pointer
  // is moved into the context below; after that move `record` holds nothing to read.
  prepared.scope = (*record)->scope;
  if (prepared.host_config.authorization == "managed") {
    prepared.host_config.credential_source = new_managed_credential_source(back_end, *record);
  }
  prepared.execution = std::move(*record);
  return prepared;
}

std::expected<AiCallContext, AiError> begin_ai_operation(const PreparationPorts& back_end,
                                                         ModelSlot slot,
                                                         const mail::SlotConfig& config,
                                                         std::string_view operation,
                                                         std::string_view account_id) {
  const std::string account(account_id);
  auto prepared = prepare_ai_execution(back_end, operation, slot, config, {account});
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  std::vector<std::string> bound;
  // The list stays empty for an unbound operation, yet the resource still names the mailbox:
  // "phish_review" on account "a1" runs under "mailbox:a1" with no bound mailbox.
  if (is_mailbox_bound_operation(operation)) bound.push_back(account);
  return bind_ai_operation(back_end, std::move(*prepared), "mailbox:" + account, std::move(bound));
}

}  // namespace kiv::ai
