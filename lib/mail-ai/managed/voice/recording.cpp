/*
 * Runs one dictation at a time through a mutex-guarded slot that goes from empty to recording to
 * finishing and back. A start validates its input, notes the epoch and the user, then fills the
 * slot and spawns the capture thread in one locked step. It waits for the thread's reply with the
 * lock free and compares the epoch again before reporting success. Removals other than a full
 * clear match on the id, so a late cancel or thread end cannot remove a newer recording.
 */
#include "mail-ai/managed/voice/recording.h"

#include <utility>

#include "platform/stack_thread.h"

// g++ 12 reports the Asio awaitable frames of the coroutines here as freed
// by a mismatched operator delete; they are Asio's own pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kiv::ai::voice {
namespace {

constexpr std::size_t kVoiceThreadStack = 2 * 1024 * 1024;

bool is_review_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == ':' || c == '_';
}

// The payload leaves the slot under the lock and is released there too, so
// whoever watches it sees the slot already empty.
template <class Pred>
void empty_slot_if(std::mutex& mutex, RecordingSlot::State& state, Pred matches) {
  std::lock_guard lock(mutex);
  if (!matches(state)) return;
  RecordingSlot::State old = std::exchange(state, std::monostate{});
  old = std::monostate{};
}

std::optional<uuid::Bytes> slot_id_of(const RecordingSlot::State& state) {
  if (auto* r = std::get_if<ActiveRecording>(&state)) return r->id;
  if (auto* f = std::get_if<RecordingSlot::Finishing>(&state)) return f->id;
  return std::nullopt;
}

}  // namespace

// A wrong id or state returns early and drops `cancel` with the call, leaving the slot as it was.
std::optional<ActiveRecording> RecordingSlot::begin_finish(const uuid::Bytes& id,
                                                           OneShotSender<CancelSignal> cancel) {
  std::lock_guard lock(mutex_);
  auto* recording = std::get_if<ActiveRecording>(&state_);
  if (!recording || recording->id != id) return std::nullopt;
  // Moved out first, because the assignment to state_ below destroys the object `recording` points
  // to.
  ActiveRecording taken = std::move(*recording);
  state_ = Finishing{id, std::move(cancel)};
  return taken;
}

void RecordingSlot::discard_recording(const uuid::Bytes& id) {
  // An empty slot yields nullopt, which never equals an id, so a repeated discard does nothing.
  empty_slot_if(mutex_, state_, [&](const State& s) { return slot_id_of(s) == id; });
}

void RecordingSlot::clear_recording_slot() {
  empty_slot_if(mutex_, state_, [](const State&) { return true; });
}

// A Finishing with the same id stays: the finish that took the recording still awaits the audio
// and empties the slot itself through discard_recording.
void RecordingSlot::end_capture(const uuid::Bytes& id) {
  empty_slot_if(mutex_, state_, [&](const State& s) {
    auto* r = std::get_if<ActiveRecording>(&s);
    return r && r->id == id;
  });
}

std::expected<void, AiError> RecordingSlot::start_if_empty(
    const std::function<std::expected<ActiveRecording, AiError>()>& make) {
  std::lock_guard lock(mutex_);
  if (!std::holds_alternative<std::monostate>(state_))
    return std::unexpected(voice_unavailable_error());
  // `make` runs under the non-recursive mutex and must not call back into the slot. A capture
  // thread that fails at once blocks in end_capture until the recording is stored, and so still
  // finds it to remove. If `make` fails, the slot stays empty.
  auto recording = make();
  if (!recording) return std::unexpected(std::move(recording.error()));
  state_ = std::move(*recording);
  return {};
}

bool RecordingSlot::is_empty() {
  std::lock_guard lock(mutex_);
  return std::holds_alternative<std::monostate>(state_);
}

std::optional<uuid::Bytes> RecordingSlot::current_id() {
  std::lock_guard lock(mutex_);
  return slot_id_of(state_);
}

bool RecordingSlot::is_finishing() {
  std::lock_guard lock(mutex_);
  return std::holds_alternative<Finishing>(state_);
}

ThreadSpawner voice_thread_spawner() {
  return [](std::move_only_function<void()> body) {
    return platform::StackThread::spawn_detached("mail-voice", kVoiceThreadStack, std::move(body));
  };
}

TransportError not_signed_in_error() {
  return TransportError::service(std::string(kAuthInvalidToken), "请先登录 KIV 账号");
}

std::expected<void, AiError> check_reviews(const std::vector<std::string>& reviews) {
  auto refused = [] {
    return std::unexpected(ai_error_new(kConsentRequired, kConsentRequiredMessage));
  };
  if (reviews.empty()) return refused();
  // The length counts one separator between neighbours, and the empty check above keeps the
  // subtraction from wrapping. One review of 4096 characters just passes; two of 2048 make 1 +
  // 4096 = 4097 and are refused.
  std::size_t joined = reviews.size() - 1;
  for (const auto& r : reviews) joined += r.size();
  if (joined > kReviewsJoinedLimit) return refused();
  for (const auto& r : reviews) {
    if (r.empty()) return refused();
    for (char c : r)
      if (!is_review_char(c)) return refused();
  }
  return {};
}

platform::Task<std::expected<void, AiError>> start_voice_capture(const VoicePorts& ports,
                                                                 std::string id_text,
                                                                 std::vector<std::string> reviews) {
  auto id = uuid::parse(id_text);
  if (!id) co_return std::unexpected(voice_unavailable_error());
  if (auto checked = check_reviews(reviews); !checked) co_return std::unexpected(checked.error());
  // Read before the user, so that a change of epoch from here on shows in the comparison after the
  // reply.
  const std::uint64_t epoch = ports.epoch();
  auto user = ports.signed_in_user();
  if (!user) co_return std::unexpected(map_voice_error(std::move(user.error())));

  std::optional<OneShotReceiver<StartReply>> start_reply;
  auto started = ports.slot->start_if_empty([&]() -> std::expected<ActiveRecording, AiError> {
    auto [reply_tx, reply_rx] = make_one_shot<StartReply>();
    auto [stop_tx, stop_rx] = make_stop_channel();
    auto [result_tx, result_rx] = make_one_shot<CaptureOutcome>();
    // The thread is detached, so it shares ownership of the audio layer and the slot instead of
    // borrowing them from `ports`.
    auto spawned = ports.spawn([audio = ports.audio, stop = std::move(stop_rx), slot = ports.slot,
                                reply = std::move(reply_tx), result = std::move(result_tx),
                                id = *id, limits = ports.limits]() mutable {
      voice_thread_entry(std::move(audio), std::move(stop), std::move(slot), std::move(reply),
                         std::move(result), id, limits);
    });
    if (!spawned) return std::unexpected(voice_microphone_error());
    start_reply.emplace(std::move(reply_rx));
    // The user and the epoch stay with the recording because upload_dictation compares both again
    // before it sends the audio.
    return ActiveRecording{*id,   std::move(*user),   std::move(reviews),
                           epoch, std::move(stop_tx), std::move(result_rx)};
  });
  if (!started) co_return std::unexpected(std::move(started.error()));

  // Awaited outside the slot's lock; the capture thread empties the slot
  // itself when the microphone fails.
  auto reply = co_await start_reply->receive();
  // The outer check covers a reply that never came, the inner one an error the capture thread
  // sent.
  if (!reply) co_return std::unexpected(voice_microphone_error());
  if (!*reply) co_return std::unexpected(std::move(reply->error()));
  if (ports.epoch() != epoch) {
    ports.slot->discard_recording(*id);
    co_return std::unexpected(voice_unavailable_error());
  }
  co_return std::expected<void, AiError>{};
}

// This also hits a recording already being finished: dropping its cancel sender wakes
// watch_cancel, which stops the upload.
void cancel_voice_capture(RecordingSlot& slot, std::string_view id) {
  if (auto parsed = uuid::parse(id)) slot.discard_recording(*parsed);
}

AiError map_voice_error(TransportError error) {
  using Kind = TransportError::Kind;
  switch (error.kind) {
    case Kind::unauthorized:
      return ai_error_new(kAuthInvalidToken, kSignInAgainMessage);
    case Kind::status:
      if (error.status == 422) return voice_empty_error();
      break;
    case Kind::service:
      // The code passes through but the message is replaced: not_signed_in_error comes out as
      // AUTH_INVALID_TOKEN with the general voice message.
      return ai_error_new(error.code, kVoiceUnavailableMessage);
    default:
      break;
  }
  return voice_unavailable_error();
}

}  // namespace kiv::ai::voice
