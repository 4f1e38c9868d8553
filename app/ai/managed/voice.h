// The voice dictation commands and the writer of the managed service's
// data disclosures.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/envelope.h"
#include "base/json_value.h"
#include "mail-ai/ai_hooks.h"
#include "platform/async_runtime.h"

namespace kiv::app {

// Appends `name` with the list: each record's six members in their fixed
// order, every one a string.
void write_provider_disclosures_field(json::Value& object, std::string_view name,
                                      const std::vector<ai::MailDataDisclosure>& disclosures);

namespace commands {

platform::Task<Envelope> ai_voice_disclosures(AppState& state);
// Starts a dictation under `id` once the data reviews are accepted;
// answers when the microphone plays.
platform::Task<Envelope> ai_voice_start(AppState& state, std::string id,
                                        std::vector<std::string> reviews);
// Stops the dictation `id` and answers its transcript as a string.
platform::Task<Envelope> ai_voice_finish(AppState& state, std::string id);

}  // namespace commands
}  // namespace kiv::app
