// The voice data terms the managed service lists for dictation, asked anew
// on every call with the signed-in vendor account.
#pragma once

#include <expected>
#include <vector>

#include "mail-ai/ai_error.h"
#include "mail-ai/managed/status_view.h"
#include "mail-ai/managed/transport.h"
#include "platform/async_runtime.h"

namespace kiv::ai::voice {

inline constexpr std::string_view kTranscriptionPath =
    "/api/v1/products/managed/v1/audio/transcriptions/mail";

// Holds the account request lock for its whole run.
platform::Task<std::expected<std::vector<MailDataDisclosure>, AiError>> get_voice_disclosures(
    managed::ManagedClient client);

}  // namespace kiv::ai::voice
