// Shared pieces of the dictation tests: loud and quiet sound, and the
// capture thread run on a thread of the test.
#pragma once

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "mail-ai/managed/voice/capture.h"
#include "tests/support/fake_audio_input.h"

namespace kiv::ai::voice::testing {

inline constexpr std::chrono::milliseconds kWait = std::chrono::seconds(60);

// `frames` mono float frames of one value.
inline std::vector<std::byte> mono_f32(std::size_t frames, float value) {
  std::vector<float> samples(frames, value);
  std::vector<std::byte> out(frames * 4);
  if (frames > 0) std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

// At 16 kHz mono float: samples of 0.5 (loud) then `quiet` of 0.
inline std::vector<std::byte> speech(std::size_t loud, std::size_t quiet) {
  auto out = mono_f32(loud, 0.5f);
  auto rest = mono_f32(quiet, 0.0f);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

struct CaptureRun {
  std::shared_ptr<kiv::testing::FakeAudioInput> audio;
  StopSender stop;
  OneShotReceiver<StartReply> reply;
  std::future<CaptureOutcome> outcome;
};

// Runs `voice_capture_thread` on its own thread against `audio`.
inline CaptureRun run_capture(std::shared_ptr<kiv::testing::FakeAudioInput> audio,
                              CaptureLimits limits = {}, bool stop_first = false,
                              bool close_first = false) {
  auto [stop_tx, stop_rx] = make_stop_channel();
  auto [reply_tx, reply_rx] = make_one_shot<StartReply>();
  if (stop_first) stop_tx.send();
  std::optional<StopSender> kept(std::move(stop_tx));
  if (close_first) kept.reset();
  std::packaged_task<CaptureOutcome()> task(
      [audio, reply = std::move(reply_tx), stop = std::move(stop_rx), limits]() mutable {
        return voice_capture_thread(*audio, std::move(reply), std::move(stop), limits);
      });
  auto outcome = task.get_future();
  std::thread(std::move(task)).detach();
  auto [dead_tx, dead_rx] = make_stop_channel();
  return CaptureRun{std::move(audio), kept ? std::move(*kept) : std::move(dead_tx),
                    std::move(reply_rx), std::move(outcome)};
}

inline CaptureOutcome outcome_of(CaptureRun& run) {
  if (run.outcome.wait_for(kWait) != std::future_status::ready) {
    ADD_FAILURE() << "the capture thread did not end";
    std::abort();
  }
  return run.outcome.get();
}

}  // namespace kiv::ai::voice::testing
