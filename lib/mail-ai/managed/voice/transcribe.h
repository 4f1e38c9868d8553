// Managed transcription of one dictation: the audio uploaded with the
// recording id as its idempotency key under one time limit, and the
// recognised text read back. An outcome after which the service may have
// done the work without the answer arriving is "KIV_MANAGED_PENDING".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"
#include "mail-ai/account/account_state.h"
#include "mail-ai/ai_error.h"
#include "mail-ai/managed/voice/recording.h"
#include "platform/async_runtime.h"

namespace kiv::ai::voice {

inline constexpr std::string_view kManagedPending = "KIV_MANAGED_PENDING";
inline constexpr std::string_view kManagedPendingMessage =
    "Voice transcription result could not be confirmed";

AiError managed_pending_error();

// What the transcription reads of the back end.
struct TranscribePorts {
  std::shared_ptr<AccountState> account;
  // The AI epoch, read without a lock.
  std::function<std::uint64_t()> epoch;
  // From the first send to an outcome (tests shorten it).
  std::chrono::steady_clock::duration upload_limit = std::chrono::seconds(25);
};

// The recording as the upload needs it.
struct DictationUpload {
  uuid::Bytes id{};
  std::string user_id;
  std::vector<std::string> reviews;
  std::uint64_t epoch = 0;
  std::vector<std::uint8_t> audio;
};

// {"consent":true,"pcm":<base64 of the audio>}
json::Value transcription_body(const std::vector<std::uint8_t>& audio);

// The trimmed text of a 2xx answer; an unreadable one is pending, a blank
// text "VOICE_EMPTY".
std::expected<std::string, AiError> read_transcription_answer(std::string_view body);

// The upload's part of a finish: the account request lock, the epoch and
// user checks, the upload under the limit, the answer. `cancel` set stops
// the exchange where it stands (the connection closes).
platform::Task<std::expected<std::string, AiError>> upload_dictation(
    const TranscribePorts& ports, DictationUpload upload,
    std::shared_ptr<std::atomic<bool>> cancel);

// Takes the recording out of the slot, stops its capture, uploads the audio
// and answers the text. A cancel or a clear of the slot ends it at its next
// wake-up with "VOICE_UNAVAILABLE", dropping an upload in flight; whatever
// the outcome, the recording is gone afterwards.
platform::Task<std::expected<std::string, AiError>> transcribe_voice(
    const TranscribePorts& ports, std::shared_ptr<RecordingSlot> slot, uuid::Bytes id);
// The same for an id in any UUID text form; "VOICE_UNAVAILABLE" for others.
platform::Task<std::expected<std::string, AiError>> finish_voice_capture(
    const TranscribePorts& ports, std::shared_ptr<RecordingSlot> slot, std::string id);

}  // namespace kiv::ai::voice
