#include "mail-ai/managed/voice/capture.h"

#include <optional>
#include <utility>

#include "mail-ai/managed/voice/convert.h"
#include "mail-ai/managed/voice/recording.h"

namespace kiv::ai::voice {

AiError voice_microphone_error() { return ai_error_new(kVoiceMicrophone, kVoiceMicrophoneMessage); }
AiError voice_empty_error() { return ai_error_new(kVoiceEmpty, kVoiceEmptyMessage); }
AiError voice_unavailable_error() {
  return ai_error_new(kVoiceUnavailable, kVoiceUnavailableMessage);
}

namespace {

// How long a stop waits for sound the server captured but has not handed
// over yet; normally one round trip.
constexpr std::chrono::milliseconds kCapturedInFlightBound{1000};

// An opening failure: the owner hears it too (if it still listens).
CaptureOutcome fail_opening(OneShotSender<StartReply>& start_reply) {
  AiError error = voice_microphone_error();
  start_reply.send(std::unexpected(error));
  return std::unexpected(std::move(error));
}

CaptureOutcome collect_capture(CaptureBuffer& buffer) {
  std::lock_guard lock(buffer.mutex);
  if (buffer.stream_failed) return std::unexpected(voice_microphone_error());
  if (buffer.pcm.size() < kMinimumAudioBytes) return std::unexpected(voice_empty_error());
  if (buffer.loud_samples < kMinimumLoudSamples) return std::unexpected(voice_empty_error());
  return std::exchange(buffer.pcm, {});
}

}  // namespace

CaptureOutcome voice_capture_thread(platform::AudioInputLayer& audio,
                                    OneShotSender<StartReply> start_reply, StopReceiver stop,
                                    const CaptureLimits& limits) {
  // Asked to stop before anything opened: the start reply goes without a value.
  if (stop.poll() != StopEvent::timeout) return std::unexpected(voice_unavailable_error());

  auto device = audio.default_input_device();
  if (!device || !*device) return fail_opening(start_reply);
  auto config = (*device)->default_input_config();
  if (!config || config->channels == 0 || config->sample_rate == 0)
    return fail_opening(start_reply);

  auto buffer = std::make_shared<CaptureBuffer>(config->sample_rate);
  std::optional<std::unique_ptr<platform::AudioInputStream>> stream;
  {
    auto built = (*device)->build_input_stream(
        *config, data_callback_for(config->format, buffer, config->channels),
        error_callback_for(buffer));
    if (!built || !*built) return fail_opening(start_reply);
    stream = std::move(*built);
  }
  if (!(*stream)->play()) {
    stream.reset();
    return fail_opening(start_reply);
  }
  if (!start_reply.send({})) return std::unexpected(voice_unavailable_error());

  StopEvent event = stop.wait_for(limits.recording);
  // The last words before a stop are still on their way from the server;
  // a cancel wants nothing of them.
  if (event == StopEvent::stop) (*stream)->take_in_captured(kCapturedInFlightBound);
  // Stops the capture and joins the stream thread: no callback after this.
  stream.reset();
  if (event == StopEvent::timeout) event = stop.wait_for(limits.grace);
  if (event != StopEvent::stop) return std::unexpected(voice_unavailable_error());

  CaptureOutcome outcome = collect_capture(*buffer);
  stop.release();
  return outcome;
}

void voice_thread_entry(std::shared_ptr<platform::AudioInputLayer> audio, StopReceiver stop,
                        std::shared_ptr<RecordingSlot> slot, OneShotSender<StartReply> start_reply,
                        OneShotSender<CaptureOutcome> capture_result, uuid::Bytes id,
                        CaptureLimits limits) {
  CaptureOutcome outcome =
      voice_capture_thread(*audio, std::move(start_reply), std::move(stop), limits);
  capture_result.send(std::move(outcome));
  slot->end_capture(id);
}

}  // namespace kiv::ai::voice
