// What classification decides for one message: its class, who decided it
// (a rule with its id, or the model) and an optional reason. The write-back
// stores it as one message_labels row.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "mail-core/store/labels.h"

namespace kiv::ai {

enum class LabelSource : std::uint8_t { rule, llm, user, fallback };

// "rule", "llm", "user", "fallback": the stored source texts.
inline std::string_view label_source_name(LabelSource source) {
  switch (source) {
    case LabelSource::rule:
      return store::label_source::kRule;
    case LabelSource::llm:
      return store::label_source::kLlm;
    case LabelSource::user:
      return store::label_source::kUser;
    case LabelSource::fallback:
      return store::label_source::kFallback;
  }
  return store::label_source::kFallback;
}

struct LabelOutcome {
  std::string messageId;
  store::MessageClass messageClass = store::MessageClass::important;
  LabelSource source = LabelSource::llm;
  std::string ruleId;  // empty unless a rule decided
  std::string reason;

  bool operator==(const LabelOutcome&) const = default;
};

}  // namespace kiv::ai
