#include "mail-ai/managed/voice/transcribe.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the coroutines here as
// freed by a mismatched operator delete; the frame's new and delete are
// Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>
#include <variant>

#include "base/base64.h"
#include "base/text.h"
#include "mail-ai/managed/records.h"
#include "mail-ai/managed/transport.h"
#include "mail-ai/managed/voice/capture.h"
#include "mail-ai/managed/voice/disclosures.h"
#include "mail-ai/managed/voice/recording.h"

namespace kiv::ai::voice {
namespace {

using GuardHandle = std::shared_ptr<platform::AsyncFifoLock::Guard>;
using GuardChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, GuardHandle)>;

platform::Task<void> take_lock_for(std::shared_ptr<AccountState> account,
                                   std::shared_ptr<GuardChannel> channel) {
  auto guard =
      std::make_shared<platform::AsyncFifoLock::Guard>(co_await account->account_lock.acquire());
  // A waiter that gave up has closed the channel: the guard drops here and
  // the lock passes on.
  (void)channel->try_send(boost::system::error_code(), std::move(guard));
}

// The account request lock, awaited so that a cancellation of the waiter
// ends the wait at once; the lock it would have got is released.
platform::Task<GuardHandle> acquire_abortable(std::shared_ptr<AccountState> account) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto channel = std::make_shared<GuardChannel>(executor, 1);
  struct CloseOnExit {
    std::shared_ptr<GuardChannel> channel;
    ~CloseOnExit() { channel->close(); }
  } close_on_exit{channel};
  boost::asio::co_spawn(executor, take_lock_for(std::move(account), channel),
                        boost::asio::detached);
  co_return co_await channel->async_receive(boost::asio::use_awaitable);
}

// The branches are plain functions: their arguments live in the coroutine
// frame, unlike a lambda's captures.
platform::Task<managed::ManagedAnswer> send_upload(const managed::ManagedClient* client,
                                                   const json::Value* body, std::string key,
                                                   std::vector<std::string> reviews,
                                                   const std::atomic<bool>* cancel) {
  co_return co_await managed::managed_post(*client, std::string(kTranscriptionPath), *body,
                                           std::move(key), std::move(reviews), cancel);
}

platform::Task<void> upload_deadline(std::chrono::steady_clock::duration limit,
                                     std::shared_ptr<std::atomic<bool>> cancel) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  co_await timer.async_wait(boost::asio::use_awaitable);
  // The exchange still running closes its connection.
  cancel->store(true, std::memory_order_release);
}

bool may_have_arrived(const TransportError& error) {
  return error.kind == TransportError::Kind::timeout || error.kind == TransportError::Kind::network;
}

}  // namespace

AiError managed_pending_error() { return ai_error_new(kManagedPending, kManagedPendingMessage); }

json::Value transcription_body(const std::vector<std::uint8_t>& audio) {
  const std::string_view bytes(reinterpret_cast<const char*>(audio.data()), audio.size());
  json::Value body = json::Value::object();
  body["consent"] = true;
  body["pcm"] = base64::encode(bytes);
  return body;
}

std::expected<std::string, AiError> read_transcription_answer(std::string_view body) {
  auto transcript = managed::read_transcript_answer(body);
  if (!transcript) return std::unexpected(managed_pending_error());
  const std::string_view text = text::trim(transcript->text);
  if (text.empty()) return std::unexpected(voice_empty_error());
  return std::string(text);
}

platform::Task<std::expected<std::string, AiError>> upload_dictation(
    const TranscribePorts& ports, DictationUpload upload,
    std::shared_ptr<std::atomic<bool>> cancel) {
  using namespace boost::asio::experimental::awaitable_operators;
  GuardHandle guard = co_await acquire_abortable(ports.account);
  const managed::ManagedClient client = managed::new_managed_client(ports.account);
  if (ports.epoch() != upload.epoch) co_return std::unexpected(voice_unavailable_error());
  auto session = managed::current_managed_session(client);
  if (!session) co_return std::unexpected(map_voice_error(std::move(session.error())));
  if (session->user_id != upload.user_id) co_return std::unexpected(voice_unavailable_error());

  const json::Value body = transcription_body(upload.audio);
  std::vector<std::uint8_t>().swap(upload.audio);
  std::string key = uuid::format(upload.id);

  auto race =
      send_upload(&client, &body, std::move(key), std::move(upload.reviews), cancel.get()) ||
      upload_deadline(ports.upload_limit, cancel);
  auto outcome = co_await std::move(race);
  if (outcome.index() == 1) co_return std::unexpected(managed_pending_error());
  auto& answer = std::get<0>(outcome);
  if (!answer) {
    if (may_have_arrived(answer.error())) co_return std::unexpected(managed_pending_error());
    co_return std::unexpected(map_voice_error(std::move(answer.error())));
  }
  if (ports.epoch() != upload.epoch) co_return std::unexpected(voice_unavailable_error());
  co_return read_transcription_answer(*answer);
}

namespace {

// Completes when the finish is cancelled: the slot dropped its sender.
platform::Task<void> watch_cancel(OneShotReceiver<CancelSignal>* cancel,
                                  std::shared_ptr<std::atomic<bool>> flag) {
  (void)co_await cancel->receive();
  // An upload in flight closes its connection and frees the account lock.
  if (cancel->is_complete()) flag->store(true, std::memory_order_release);
}

platform::Task<std::expected<std::string, AiError>> collect_and_upload(
    const TranscribePorts* ports, OneShotReceiver<CaptureOutcome>* capture, DictationUpload upload,
    std::shared_ptr<std::atomic<bool>> flag) {
  auto outcome = co_await capture->receive();
  if (!outcome) co_return std::unexpected(voice_microphone_error());
  if (!*outcome) co_return std::unexpected(std::move(outcome->error()));
  upload.audio = std::move(**outcome);
  co_return co_await upload_dictation(*ports, std::move(upload), std::move(flag));
}

// The end of a finish that took the recording, in this order whatever the
// outcome: the cancel watch closed, the capture result dropped, the slot
// emptied if it still holds this id, the stop channel closed.
struct FinishEnd {
  RecordingSlot* slot;
  uuid::Bytes id;
  OneShotReceiver<CancelSignal>* cancel;
  ActiveRecording* recording;
  ~FinishEnd() {
    cancel->release();
    recording->capture_result.release();
    slot->discard_recording(id);
    recording->stop.release();
  }
};

}  // namespace

platform::Task<std::expected<std::string, AiError>> transcribe_voice(
    const TranscribePorts& ports, std::shared_ptr<RecordingSlot> slot, uuid::Bytes id) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto [cancel_sender, cancel] = make_one_shot<CancelSignal>();
  auto taken = slot->begin_finish(id, std::move(cancel_sender));
  if (!taken) co_return std::unexpected(voice_unavailable_error());
  ActiveRecording recording = std::move(*taken);
  const FinishEnd end{slot.get(), id, &cancel, &recording};
  if (!recording.stop.send()) co_return std::unexpected(voice_unavailable_error());

  DictationUpload upload{id, recording.user_id, recording.reviews, recording.epoch, {}};
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto race = watch_cancel(&cancel, flag) ||
              collect_and_upload(&ports, &recording.capture_result, std::move(upload), flag);
  auto outcome = co_await std::move(race);
  // Looked at first: a cancellation that stands when the work also ended wins.
  if (cancel.is_complete() || outcome.index() == 0) {
    co_return std::unexpected(voice_unavailable_error());
  }
  co_return std::get<1>(std::move(outcome));
}

platform::Task<std::expected<std::string, AiError>> finish_voice_capture(
    const TranscribePorts& ports, std::shared_ptr<RecordingSlot> slot, std::string id) {
  const auto parsed = uuid::parse(id);
  if (!parsed) co_return std::unexpected(voice_unavailable_error());
  co_return co_await transcribe_voice(ports, std::move(slot), *parsed);
}

}  // namespace kiv::ai::voice
