/*
 * Hands an operation its own values from the settings, refusing a summarizer slot without a model.
 */
#include "mail-ai/assist/snapshot.h"

namespace kiv::ai {

std::expected<mail::SlotConfig, AiError> snapshot_ai_model_config(
    const AiSettingsSource& settings) {
  auto config = settings.get_ai_config();
  if (!config) return std::unexpected(ai_error_new("INTERNAL", "lock"));
  mail::SlotConfig slot = std::move(config->summarizer);
  // Checked here so that callers get an error before they start an operation with no model name.
  if (slot.modelId.empty()) {
    return std::unexpected(ai_error_new("INVALID_ARGUMENT", kSummarizerNotConfigured));
  }
  return slot;
}

std::vector<GlossaryTerm> snapshot_glossary_terms(const AiSettingsSource& settings) {
  return settings.glossary();
}

}  // namespace kiv::ai
