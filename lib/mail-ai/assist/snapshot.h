// The copies an assistant takes before it talks to a model: the summarizer
// slot and the glossary, each read under its own lock and only for the
// copy, so a settings change while the operation runs does not touch it.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "mail-ai/ai_error.h"
#include "mail-ai/settings/settings_source.h"
#include "mail-core/model_config.h"

namespace kiv::ai {

inline constexpr std::string_view kSummarizerNotConfigured =
    "请先在 AI 设置中配置摘要模型（分类/摘要/改写/润色/翻译使用该槽位）";

// The summarizer slot; INTERNAL "lock" when the configuration cannot be
// read, INVALID_ARGUMENT when the slot names no model.
std::expected<mail::SlotConfig, AiError> snapshot_ai_model_config(const AiSettingsSource& settings);

// The glossary in stored order; never fails.
std::vector<GlossaryTerm> snapshot_glossary_terms(const AiSettingsSource& settings);

}  // namespace kiv::ai
