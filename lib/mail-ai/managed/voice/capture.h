// The work of the "mail-voice" thread: opens the default microphone in its
// own format, converts what the stream delivers until it is asked to stop,
// and hands the audio over or reports why not.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "base/uuid.h"
#include "mail-ai/ai_error.h"
#include "mail-ai/managed/voice/channels.h"
#include "platform/audio_input.h"

namespace kiv::ai::voice {

inline constexpr std::string_view kVoiceMicrophone = "VOICE_MICROPHONE";
inline constexpr std::string_view kVoiceMicrophoneMessage = "Could not use the microphone";
inline constexpr std::string_view kVoiceEmpty = "VOICE_EMPTY";
inline constexpr std::string_view kVoiceEmptyMessage = "No speech was recognized";
inline constexpr std::string_view kVoiceUnavailable = "VOICE_UNAVAILABLE";
inline constexpr std::string_view kVoiceUnavailableMessage = "Voice transcription unavailable";

AiError voice_microphone_error();
AiError voice_empty_error();
AiError voice_unavailable_error();

// Mono 16 kHz signed 16-bit little-endian PCM, 8000 to 640000 bytes.
using DictationAudio = std::vector<std::uint8_t>;
using StartReply = std::expected<void, AiError>;
using CaptureOutcome = std::expected<DictationAudio, AiError>;

inline constexpr std::size_t kMinimumAudioBytes = 8000;
inline constexpr std::uint32_t kMinimumLoudSamples = 160;

// How long a recording may run before it is stopped, and how long after
// that the thread still waits for the stop request.
struct CaptureLimits {
  std::chrono::steady_clock::duration recording = std::chrono::seconds(20);
  std::chrono::steady_clock::duration grace = std::chrono::seconds(10);
};

class RecordingSlot;

// Opens, records and collects; consumes both channel ends.
CaptureOutcome voice_capture_thread(platform::AudioInputLayer& audio,
                                    OneShotSender<StartReply> start_reply, StopReceiver stop,
                                    const CaptureLimits& limits);

// The thread's body: the capture, its outcome sent (dropped when nobody
// listens any more), then the slot emptied if it still holds this id.
void voice_thread_entry(std::shared_ptr<platform::AudioInputLayer> audio, StopReceiver stop,
                        std::shared_ptr<RecordingSlot> slot, OneShotSender<StartReply> start_reply,
                        OneShotSender<CaptureOutcome> capture_result, uuid::Bytes id,
                        CaptureLimits limits);

}  // namespace kiv::ai::voice
