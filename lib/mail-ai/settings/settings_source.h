// What an AI operation reads of the settings the back end keeps as it
// starts, the model configuration in force and the glossary, and the privacy
// log it notes its egress in. `AiHooks` is the one source; the operations
// take this much of it, so that they sit below the back end's interface.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "mail-ai/ai_error.h"
#include "mail-ai/settings/settings_record.h"
#include "mail-core/model_config.h"

namespace kiv::ai {

class AiSettingsSource {
 public:
  // The model configuration in force (a copy).
  virtual std::expected<mail::AiConfig, AiError> get_ai_config() const = 0;
  // The glossary in stored order (a copy).
  virtual std::vector<GlossaryTerm> glossary() const = 0;
  // One redacted line of what an AI operation did.
  virtual void record_privacy_event(std::uint8_t kind, std::string_view operation,
                                    std::uint64_t count, std::string detail) = 0;

 protected:
  ~AiSettingsSource() = default;
};

}  // namespace kiv::ai
