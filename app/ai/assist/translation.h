// The translation preference command: reads, or changes, whether mail
// translation is on for the signed-in vendor account.
#pragma once

#include <optional>

#include "app/app_state.h"
#include "app/envelope.h"
#include "platform/async_runtime.h"

namespace kiv::app::commands {

// {"available", "enabled", "online"}; `enabled` absent or null only reads.
platform::Task<Envelope> ai_translation_preference(AppState& state, std::optional<bool> enabled);

}  // namespace kiv::app::commands
