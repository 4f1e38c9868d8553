// Dictation on a real PulseAudio server: what the microphone's pipe source
// receives after the start answered comes back from the finish hand-over as
// exactly the converter's reference; silence, a source unloaded mid-way, no
// server, and a cancel that closes the stream and ends the thread.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "lib/mail-ai/tests/managed/voice/voice_support.h"
#include "lib/mail-ai/tests/run_task.h"
#include "mail-ai/managed/voice/convert.h"
#include "mail-ai/managed/voice/recording.h"
#include "platform/pulse_audio_input.h"
#include "tests/support/eventually.h"
#include "tests/support/servers/pulse_audio_server.h"
#include "tests/support/thread_names.h"

namespace kiv::ai::voice {
namespace {

using kiv::testing::CountingAudioInput;
using kiv::testing::eventually;
using kiv::testing::PulseAudioServer;
using kiv::testing::PulseSourceFormat;
using platform::SampleFormat;
using namespace voice::testing;

constexpr const char* kId = "0b7e3c52-9a41-4d3e-b6f0-2c8d9e1a7f35";

// Looks only at this process, so capture threads of other test processes running at the same time
// do not change the count.
int voice_threads() { return kiv::testing::threads_named(::getpid(), "mail-voice"); }

// A loud tone as the source's own bytes: a sine at 440 Hz, half scale.
std::vector<std::byte> tone(const PulseSourceFormat& source, double seconds) {
  // At 48000 Hz, 0.5 seconds gives 24000 frames; with two float channels that makes 24000 * 2 * 4
  // = 192000 bytes.
  const std::size_t frames = static_cast<std::size_t>(source.rate * seconds);
  std::vector<std::byte> out;
  auto put = [&](const void* p, std::size_t n) {
    const auto* b = static_cast<const std::byte*>(p);
    out.insert(out.end(), b, b + n);
  };
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::uint16_t c = 0; c < source.channels; ++c) {
      // Each further channel is shifted by one radian, so the two channels of a stereo source hold
      // different samples, interleaved frame by frame.
      const double v = 0.5 * std::sin(2 * M_PI * 440.0 * static_cast<double>(f) / source.rate +
                                      static_cast<double>(c));
      if (source.format == "float32le") {
        float x = static_cast<float>(v);
        put(&x, 4);
      } else if (source.format == "s16le") {
        auto x = static_cast<std::int16_t>(v * 32767);
        put(&x, 2);
      } else if (source.format == "s32le") {
        auto x = static_cast<std::int32_t>(v * 2147483647.0);
        put(&x, 4);
      } else {
        // Unsigned 8-bit sound rests at 128, not 0. With v within plus or minus 0.5 the bytes stay
        // between 65 and 191.
        auto x = static_cast<std::uint8_t>(128 + static_cast<int>(v * 127));
        put(&x, 1);
      }
    }
  }
  return out;
}

// Has to follow the same branches as tone, with u8 as the fallback in both; otherwise the
// reference would be computed from misread bytes.
SampleFormat format_of(const PulseSourceFormat& source) {
  if (source.format == "float32le") return SampleFormat::f32;
  if (source.format == "s16le") return SampleFormat::i16;
  if (source.format == "s32le") return SampleFormat::i32;
  return SampleFormat::u8;
}

class VoicePulseIntegration : public ::testing::Test {
 protected:
  // Call this before start. It puts a counting wrapper around the real input, which lets a test
  // wait for delivered bytes or a stream error instead of sleeping. A second call replaces the
  // input, as the loop over formats does.
  void use(const PulseAudioServer& server) {
    counting_ =
        std::make_shared<CountingAudioInput>(platform::make_pulse_audio_input(server.server()));
    ports_.audio = counting_;
  }
  void SetUp() override {
    ports_.slot = std::make_shared<RecordingSlot>();
    // A constant epoch, so no start here is discarded because the configuration changed meanwhile.
    ports_.epoch = [] { return std::uint64_t{1}; };
    ports_.signed_in_user = []() -> std::expected<std::string, TransportError> {
      return std::string("user-1");
    };
  }
  void TearDown() override {
    // Clearing comes first because it ends a capture that is still running; only then can the
    // thread count fall to zero. Waiting for that keeps a leftover thread out of the next test's
    // count.
    ports_.slot->clear_recording_slot();
    EXPECT_TRUE(eventually([] { return voice_threads() == 0; }));
  }
  std::expected<void, AiError> start() {
    return ai::testing::run_task(runtime_, start_voice_capture(ports_, kId, {"review-1"}));
  }
  // The finish hand-over: stop, then the capture thread's outcome.
  CaptureOutcome finish() {
    auto [cancel_tx, cancel_rx] = make_one_shot<CancelSignal>();
    auto recording = ports_.slot->begin_finish(*uuid::parse(kId), std::move(cancel_tx));
    if (!recording) return std::unexpected(voice_unavailable_error());
    recording->stop.send();
    auto outcome = recording->capture_result.wait_for(kWait);
    // begin_finish leaves the slot in its finishing state, and a start is refused in that state.
    // Without this discard the second format of the loop could not start.
    ports_.slot->discard_recording(*uuid::parse(kId));
    if (!outcome) return std::unexpected(voice_microphone_error());
    return std::move(*outcome);
  }

  platform::AsyncRuntime runtime_;
  std::shared_ptr<CountingAudioInput> counting_;
  VoicePorts ports_;
};

TEST_F(VoicePulseIntegration, WrittenSoundComesBackAsTheReferencePcm) {
  const PulseSourceFormat sources[] = {
      {"float32le", 48000, 2}, {"s16le", 44100, 1}, {"s32le", 32000, 2}, {"u8", 8000, 1}};
  for (const auto& source : sources) {
    auto server = PulseAudioServer::start(source);
    ASSERT_TRUE(server) << server.error();
    use(**server);
    ASSERT_TRUE(start()) << source.format;
    // Written only once the start has answered: the stream already plays.
    const auto sound = tone(source, 0.5);
    ASSERT_TRUE((*server)->write(sound)) << source.format;
    const auto& delivered = sound;
    // Stopping before every written byte has reached the callback would cut off the tail, and the
    // comparison below would fail on length.
    ASSERT_TRUE(eventually([&] { return counting_->bytes() >= delivered.size(); }))
        << source.format << ": " << counting_->bytes() << " of " << delivered.size();

    // The reference gets the whole sound in a single call, while the server may deliver it in
    // pieces, so equality also means that the piece sizes leave no trace in the result. The
    // callback wants a shared_ptr; the empty deleter lets it point to this local buffer without
    // owning it.
    CaptureBuffer reference(source.rate);
    data_callback_for(format_of(source),
                      std::shared_ptr<CaptureBuffer>(&reference, [](CaptureBuffer*) {}),
                      source.channels)(delivered);
    auto outcome = finish();
    ASSERT_TRUE(outcome) << source.format << ": " << outcome.error().code;
    EXPECT_TRUE(*outcome == reference.pcm) << source.format;
    // Half a second is 8000 samples at two bytes each, whatever the source's rate, format or
    // channel count.
    EXPECT_EQ(outcome->size(), 16000u) << source.format;  // half a second at 16 kHz
    EXPECT_TRUE(eventually([&] { return (*server)->source_outputs() == 0u; }));
  }
}

TEST_F(VoicePulseIntegration, SilenceIsNoSpeech) {
  const PulseSourceFormat source{"s16le", 16000, 1};
  auto server = PulseAudioServer::start(source);
  ASSERT_TRUE(server) << server.error();
  use(**server);
  ASSERT_TRUE(start());
  // One second of 16-bit mono. Zero bytes are silence only because the format is signed.
  const std::vector<std::byte> silence(16000 * 2);
  ASSERT_TRUE((*server)->write(silence));
  ASSERT_TRUE(eventually([&] { return counting_->bytes() >= silence.size(); }));
  EXPECT_EQ(finish(), std::unexpected(voice_empty_error()));
}

TEST_F(VoicePulseIntegration, ASourceUnloadedMidRecordingIsAMicrophoneFailure) {
  const PulseSourceFormat source{"float32le", 48000, 2};
  auto server = PulseAudioServer::start(source);
  ASSERT_TRUE(server) << server.error();
  use(**server);
  ASSERT_TRUE(start());
  const auto sound = tone(source, 0.5);
  ASSERT_TRUE((*server)->write(sound));
  // Loud sound has arrived before the source goes, so the expected error shows that a broken
  // stream outweighs audio already captured.
  ASSERT_TRUE(eventually([&] { return counting_->bytes() >= sound.size(); }));
  ASSERT_TRUE((*server)->unload_source());
  // The finish must not begin until the stream has reported its error, or the stop could reach the
  // capture thread first and end it normally.
  ASSERT_TRUE(eventually([&] { return counting_->errors() > 0; }));
  EXPECT_EQ(finish(), std::unexpected(voice_microphone_error()));
}

TEST_F(VoicePulseIntegration, NoServerIsAMicrophoneFailure) {
  // Set directly instead of through use, so counting_ stays null in this test.
  ports_.audio = platform::make_pulse_audio_input("unix:/nonexistent/kiv-voice-test/native");
  EXPECT_EQ(start(), std::unexpected(voice_microphone_error()));
  // Polled because the start may answer before the capture thread has emptied the slot.
  EXPECT_TRUE(eventually([&] { return ports_.slot->is_empty(); }));
}

TEST_F(VoicePulseIntegration, ACancelClosesTheStreamAndEndsTheThread) {
  auto server = PulseAudioServer::start({"s16le", 16000, 1});
  ASSERT_TRUE(server) << server.error();
  use(**server);
  ASSERT_TRUE(start());
  // Checked without polling: a successful start means that the stream is already open.
  EXPECT_EQ((*server)->source_outputs(), 1u);
  EXPECT_EQ(voice_threads(), 1);
  cancel_voice_capture(*ports_.slot, kId);
  // The cancel does not wait for the capture thread, so both the stream and the thread are given
  // time to go.
  EXPECT_TRUE(eventually([&] { return (*server)->source_outputs() == 0u; }));
  EXPECT_TRUE(eventually([] { return voice_threads() == 0; }));
}

}  // namespace
}  // namespace kiv::ai::voice
