/*
 * Books the audit of a core call into the journal, then gives the caller the call's result or an
 * error. record_core_call_facts walks the audit array, and record_element updates the stored
 * record that each entry refers to. The entries are written unsynced, so one settle at the end can
 * cover them all. A bookkeeping error takes precedence over the call's own result or rejection.
 */
#include "mail-ai/corehost/session.h"

namespace kiv::ai {
namespace {

FactState state_from_audit(const json::Value& element) {
  const std::string* state = json::find_string(element, "state");
  if (!state) return FactState::pending_unknown;
  if (*state == "completed") return FactState::completed;
  if (*state == "succeeded") return FactState::succeeded;
  if (*state == "rejected") return FactState::rejected;
  if (*state == "failed") return FactState::failed;
  return FactState::pending_unknown;  // only these four words confirm an outcome
}

// Only an unsigned integer counts: a negative number, a fraction or a string such as "12" gives no
// count rather than an error.
std::optional<std::uint64_t> token_count(const json::Value& element, std::string_view key) {
  const json::Value* usage = json::find_object(element, "usage");
  if (!usage) return std::nullopt;
  const json::Value* count = json::find_member(*usage, key);
  if (!count || !count->is_number_unsigned()) return std::nullopt;
  return count->get<std::uint64_t>();
}

AiError outcome_not_saved() { return ai_error_new("AI_FACTS", kOutcomeNotSaved); }

std::optional<AiError> record_element(const AiCallContext& context, const json::Value& element) {
  const std::string* reference = json::find_string(element, "reference");
  if (!reference) return ai_error_new("INTERNAL", "missing core audit reference");
  if (!context.journal) return ai_error_new("AI_FACTS", "Cannot read request facts");
  // By its key: the mailbox's history (its classification claims among
  // it) grows with every run.
  auto found =
      context.journal->find_fact(context.scope.principal, context.scope.resource, *reference);
  if (!found) return ai_error_new("AI_FACTS", "Cannot read request facts");
  // The outer result tells of a failed read, the inner optional of an absent record. An audit
  // entry can update a dispatched record but never create one.
  if (!*found) return ai_error_new("AI_FACTS", "Missing durable dispatch reference");
  const std::string* kind = json::find_string(element, "kind");
  if (!kind || *kind != (*found)->kind) return ai_error_new("AI_FACTS", "Audit kind mismatch");
  // Starting from the stored record keeps its identity fields. Only the state, token counts and
  // audit are replaced, and a count absent from the audit clears the stored one.
  FactRecord record = std::move(**found);
  record.state = state_from_audit(element);
  record.prompt_tokens = token_count(element, "prompt_tokens");
  record.completion_tokens = token_count(element, "completion_tokens");
  record.audit = element;
  if (!context.journal->record_outcome_unsynced(std::move(record))) {
    return outcome_not_saved();
  }
  return std::nullopt;
}

}  // namespace

std::expected<CoreCallResult, AiError> record_core_call_facts(const AiCallContext& context,
                                                              CoreCallOutcome outcome) {
  std::optional<AiError> error;
  // The explicit return type yields a reference into outcome instead of a copy, so outcome must
  // not be moved from until the loop is done.
  const std::optional<json::Value>& audit = std::visit(
      [](const auto& o) -> const std::optional<json::Value>& { return o.audit; }, outcome);
  if (audit && audit->is_array()) {
    for (const auto& element : *audit) {
      // Stops at the first failing entry; outcomes written before it are not undone.
      if ((error = record_element(context, element))) break;
    }
  }
  // The transport's and the audit's outcomes were written unsynced.
  if (context.settle_facts && context.journal && !context.journal->settle() && !error) {
    // The condition calls settle before it tests error, so entries written ahead of a failed one
    // are settled too, and the earlier error is kept.
    error = outcome_not_saved();
  }
  if (error) return std::unexpected(std::move(*error));
  if (auto* rejection = std::get_if<CoreRejection>(&outcome)) {
    return std::unexpected(core_rejection_error(*rejection));
  }
  return std::move(std::get<CoreCallResult>(outcome));
}

}  // namespace kiv::ai
