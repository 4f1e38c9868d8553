// The AI back end's classification operations: the summarizer model
// through its installation, one AI operation per chunk.
#include <utility>

#include "mail-ai/assist/operation.h"
#include "mail-ai/assist/snapshot.h"
#include "mail-ai/backend/ai_backend.h"
#include "mail-ai/classify/batch.h"
#include "mail-ai/classify/claim.h"

namespace kiv::ai {
namespace {

// Shared failure for a back end whose private store has not been opened yet; only the model check
// below uses it.
AiError host_missing() { return ai_error_new("AI_HOST", kHostNotConfigured); }

// Starts from the hostless ports and replaces the three that need this back end. The lambdas keep
// a reference to `hooks`, so the ports must not outlive it; both callers build a fresh set for
// each batch.
ClassifyPorts backend_ports(AiBackend& hooks) {
  ClassifyPorts ports = hostless_classify_ports(hooks);
  // The installation is looked up on each call, so a store opened after the ports were built is
  // still found. Until then the answer is null.
  ports.accounts = [&hooks]() -> const AiMailboxSource* {
    const AiHostInstallation* host = hooks.host_installation();
    return host ? host->account_source.get() : nullptr;
  };
  ports.begin = [&hooks](const mail::SlotConfig& config, std::string_view account) {
    return begin_ai_operation(hooks.back_end(), ModelSlot::summarizer, config, kClassifyOperation,
                              account);
  };
  ports.complete = [](const AiCallContext& operation, std::string_view instruction,
                      std::string_view data, const Budget& budget) {
    return complete_structured(operation, instruction, data, budget);
  };
  return ports;
}

}  // namespace

std::expected<std::vector<LabelOutcome>, AiError> AiBackend::classify_messages(
    std::vector<store::ClassifyCandidate> candidates, std::vector<store::LabelRule> rules,
    Scope scope, std::vector<std::string>* carried) {
  return classify_batch(backend_ports(*this), std::move(candidates), std::move(rules),
                        std::move(scope), carried);
}

std::expected<std::vector<LabelOutcome>, AiError> AiBackend::classify_messages2(
    std::vector<store::ClassifyCandidate> candidates, std::vector<store::LabelRule> rules) {
  // Runs the same batch as `classify_messages`, but with no scope given and no `carried` list.
  return classify_batch(backend_ports(*this), std::move(candidates), std::move(rules),
                        std::nullopt);
}

std::expected<void, AiError> AiBackend::check_classification_model() const {
  // The configuration is checked before the host, so when both are missing the caller gets the
  // configuration's error. No operation is started here.
  if (auto config = snapshot_ai_model_config(*this); !config) {
    return std::unexpected(std::move(config.error()));
  }
  if (!host_installation()) return std::unexpected(host_missing());
  return {};
}

std::expected<ClaimedClassification, AiError> AiBackend::claim_background_classification(
    std::string_view account_id, const std::vector<std::string>& message_ids) {
  // The `ai::` is needed: an unqualified name would find this member function instead of the free
  // one.
  return ai::claim_background_classification(execution(), account_id, message_ids);
}

std::vector<bool> AiBackend::classification_claimed(std::string_view account_id,
                                                    const std::vector<std::string>& message_ids) {
  // With no runtime, nothing counts as claimed. The answer still has one entry per id, so three
  // ids give three times false.
  if (!execution()) return std::vector<bool>(message_ids.size(), false);
  return ai::classification_claimed(*execution(), account_id, message_ids);
}

}  // namespace kiv::ai
