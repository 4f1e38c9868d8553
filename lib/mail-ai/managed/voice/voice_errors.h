// Stand-ins until the recording slot's errors land.
#pragma once

#include <string_view>

#include "mail-ai/ai_error.h"
#include "mail-ai/transport.h"

namespace kiv::ai::voice {

inline AiError voice_unavailable_error() {
  return ai_error_new("VOICE_UNAVAILABLE", "Voice transcription unavailable");
}

// Of the status errors only 422 means that no speech was found; a 500 passes all three checks and
// ends as VOICE_UNAVAILABLE. A service error keeps its own code, but its text is replaced by the
// fixed message.
inline AiError map_voice_error(TransportError error) {
  using Kind = TransportError::Kind;
  if (error.kind == Kind::unauthorized)
    return ai_error_new("AUTH_INVALID_TOKEN", "Sign in to KIV again");
  if (error.kind == Kind::status && error.status == 422) {
    return ai_error_new("VOICE_EMPTY", "No speech was recognized");
  }
  if (error.kind == Kind::service)
    return ai_error_new(error.code, "Voice transcription unavailable");
  return voice_unavailable_error();
}

}  // namespace kiv::ai::voice
