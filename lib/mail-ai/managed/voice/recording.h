// The one dictation of the AI back end: the recording slot, its start,
// cancel and finish hand-over, and the voice error of a failed call to the
// managed service.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/uuid.h"
#include "mail-ai/account/transport.h"
#include "mail-ai/ai_error.h"
#include "mail-ai/managed/voice/capture.h"
#include "mail-ai/managed/voice/channels.h"
#include "platform/async_runtime.h"
#include "platform/audio_input.h"

namespace kiv::ai::voice {

inline constexpr std::string_view kConsentRequired = "KIV_MAIL_DATA_CONSENT_REQUIRED";
inline constexpr std::string_view kConsentRequiredMessage = "Review the voice data terms";
inline constexpr std::string_view kAuthInvalidToken = "AUTH_INVALID_TOKEN";
inline constexpr std::string_view kSignInAgainMessage = "Sign in to KIV again";
inline constexpr std::size_t kReviewsJoinedLimit = 4096;

// What a running recording holds; releasing it closes the stop channel
// (the capture thread ends without audio) and drops the result receiver.
struct ActiveRecording {
  uuid::Bytes id{};
  std::string user_id;
  std::vector<std::string> reviews;
  std::uint64_t epoch = 0;
  StopSender stop;
  OneShotReceiver<CaptureOutcome> capture_result;
};

// Completes without a value when the finish is cancelled (its sender is
// dropped by a discard or a clear).
using CancelSignal = std::monostate;

class RecordingSlot {
 public:
  struct Finishing {
    uuid::Bytes id{};
    OneShotSender<CancelSignal> cancel;
  };
  using State = std::variant<std::monostate, ActiveRecording, Finishing>;

  // Recording with this id -> Finishing with `cancel`; the recording is the
  // caller's. Nothing (and the slot unchanged) otherwise.
  std::optional<ActiveRecording> begin_finish(const uuid::Bytes& id,
                                              OneShotSender<CancelSignal> cancel);
  // Recording or Finishing with this id -> Empty; the old payload is
  // released while the lock is held.
  void discard_recording(const uuid::Bytes& id);
  // The same for whatever the slot holds.
  void clear_recording_slot();
  // The capture thread's end: only a Recording with its id is emptied.
  void end_capture(const uuid::Bytes& id);

  // Empty -> Recording with what `make` gives (it starts the thread); the
  // lock is held throughout. "VOICE_UNAVAILABLE" when the slot is taken.
  std::expected<void, AiError> start_if_empty(
      const std::function<std::expected<ActiveRecording, AiError>()>& make);

  bool is_empty();
  // The id of a Recording or Finishing, for tests and diagnostics.
  std::optional<uuid::Bytes> current_id();
  bool is_finishing();

 private:
  std::mutex mutex_;
  State state_;
};

// Starts `body` on its own detached thread; the error is the system's text.
using ThreadSpawner =
    std::function<std::expected<void, std::string>(std::move_only_function<void()> body)>;
// The default: a detached "mail-voice" thread with a 2 MiB stack.
ThreadSpawner voice_thread_spawner();

// What a start reads of the back end.
struct VoicePorts {
  std::shared_ptr<RecordingSlot> slot;
  std::shared_ptr<platform::AudioInputLayer> audio;
  // The AI epoch, read without a lock.
  std::function<std::uint64_t()> epoch;
  // The signed-in account's user id, or why there is none.
  std::function<std::expected<std::string, TransportError>()> signed_in_user;
  CaptureLimits limits;
  ThreadSpawner spawn = voice_thread_spawner();
};

// The error a signed-out start sees from the session read.
TransportError not_signed_in_error();

std::expected<void, AiError> check_reviews(const std::vector<std::string>& reviews);

// Checks, starts the capture thread and returns once the microphone plays.
platform::Task<std::expected<void, AiError>> start_voice_capture(const VoicePorts& ports,
                                                                 std::string id,
                                                                 std::vector<std::string> reviews);
// Throws the recording with this id away; a text that is no UUID does nothing.
void cancel_voice_capture(RecordingSlot& slot, std::string_view id);

// The voice error of a failed managed-service voice call.
AiError map_voice_error(TransportError error);

}  // namespace kiv::ai::voice
