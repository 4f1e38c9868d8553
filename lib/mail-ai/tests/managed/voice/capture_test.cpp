/*
 * Runs the microphone capture against a scripted audio input and checks its two results, the reply
 * to the start and the final outcome. A test waits for the reply, delivers sound, then ends the
 * recording through the stop channel: a sent stop asks for the audio, a closed channel throws it
 * away. The outcome is PCM bytes or one of the voice errors. Several tests also check that no
 * stream is left alive once the outcome is in.
 */
#include "mail-ai/managed/voice/capture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lib/mail-ai/tests/managed/voice/voice_support.h"

namespace kiv::ai::voice {
namespace {

using kiv::testing::FakeAudioInput;
using kiv::testing::FakeAudioScript;
using platform::AudioInputConfig;
using platform::SampleFormat;
using namespace voice::testing;

std::shared_ptr<FakeAudioInput> fake(FakeAudioScript script = {}) {
  return std::make_shared<FakeAudioInput>(std::move(script));
}

// The opening failures: the same error on the start reply and as the outcome.
TEST(VoiceCapture, OpeningFailuresAreReportedTwice) {
  struct Row {
    const char* name;
    FakeAudioScript script;
  };
  // Each script breaks a different step of opening, from finding the device to starting the
  // stream. Zero channels or a zero rate come from a query that succeeded, yet must be refused
  // like the real errors.
  FakeAudioScript no_device;
  no_device.no_device = true;
  FakeAudioScript device_error;
  device_error.device_error = "no server";
  FakeAudioScript config_error;
  config_error.config = std::unexpected(std::string("unsupported sample format alaw"));
  FakeAudioScript no_channels;
  no_channels.config = AudioInputConfig{0, 48000, SampleFormat::f32};
  FakeAudioScript no_rate;
  no_rate.config = AudioInputConfig{2, 0, SampleFormat::f32};
  FakeAudioScript build_error;
  build_error.build_error = "busy";
  FakeAudioScript play_error;
  play_error.play_error = "refused";
  const Row rows[] = {{"no device", no_device}, {"device query", device_error},
                      {"config", config_error}, {"zero channels", no_channels},
                      {"zero rate", no_rate},   {"build", build_error},
                      {"play", play_error}};
  for (const auto& row : rows) {
    auto run = run_capture(fake(row.script));
    auto reply = run.reply.wait_for(kWait);
    ASSERT_TRUE(reply) << row.name;
    EXPECT_EQ(*reply, std::unexpected(voice_microphone_error())) << row.name;
    EXPECT_EQ(outcome_of(run), std::unexpected(voice_microphone_error())) << row.name;
    EXPECT_EQ(run.audio->live_streams(), 0) << row.name;
  }
}

TEST(VoiceCapture, AStopBeforeTheStartNeverOpensTheMicrophone) {
  for (bool closed : {false, true}) {
    // One pass sends the stop and the other closes the channel before the capture starts. Both
    // give the unavailable error, and the start reply closes without a value.
    auto run = run_capture(fake(), {}, !closed, closed);
    EXPECT_EQ(outcome_of(run), std::unexpected(voice_unavailable_error()));
    EXPECT_FALSE(run.reply.wait_for(kWait).has_value());  // closed without a value
    EXPECT_EQ(run.audio->devices_opened(), 0);
  }
}

TEST(VoiceCapture, AnOwnerThatStoppedWaitingStopsTheStream) {
  auto audio = fake();
  auto run = run_capture(audio);
  // The reply end is dropped without a wait and no stop is sent, so the capture has to end by
  // itself and let go of the stream.
  run.reply.release();
  EXPECT_EQ(outcome_of(run), std::unexpected(voice_unavailable_error()));
  EXPECT_EQ(audio->live_streams(), 0);
}

TEST(VoiceCapture, StreamsInTheDevicesOwnConfiguration) {
  FakeAudioScript script;
  script.config = AudioInputConfig{6, 44100, SampleFormat::i24};
  auto run = run_capture(fake(script));
  ASSERT_TRUE(run.reply.wait_for(kWait));
  EXPECT_EQ(run.audio->last_stream_config(), (AudioInputConfig{6, 44100, SampleFormat::i24}));
  run.stop.send();
  // A proper stop with nothing recorded is the empty error, unlike the unavailable error of a
  // closed channel.
  EXPECT_EQ(outcome_of(run), std::unexpected(voice_empty_error()));
}

// What the recording ends with, by what it captured and how it was stopped.
TEST(VoiceCapture, CollectionDecidesByFailureSizeAndLoudness) {
  struct Row {
    const char* name;
    std::vector<std::byte> sound;
    bool stream_error;
    std::optional<AiError> error;  // none: the audio comes back
  };
  // Audio comes back when it has at least 4000 samples with at least 160 loud ones. 160 + 3840
  // passes; 159 + 3841 has the length but one loud sample too few; 3999 loud ones are one short in
  // length. A stream error overrides audio that would have passed.
  const Row rows[] = {
      {"speech", speech(160, 3840), false, std::nullopt},
      {"one loud sample short", speech(159, 3841), false, voice_empty_error()},
      {"too short though loud", speech(3999, 0), false, voice_empty_error()},
      {"silence", speech(0, 20000), false, voice_empty_error()},
      {"stream error", speech(4000, 4000), true, voice_microphone_error()},
  };
  for (const auto& row : rows) {
    auto run = run_capture(fake());
    ASSERT_TRUE(run.reply.wait_for(kWait)) << row.name;
    ASSERT_TRUE(run.audio->deliver(row.sound)) << row.name;
    if (row.stream_error) {
      ASSERT_TRUE(run.audio->fail("device removed")) << row.name;
    }
    run.stop.send();
    auto outcome = outcome_of(run);
    if (row.error) {
      EXPECT_EQ(outcome, std::unexpected(*row.error)) << row.name;
    } else {
      ASSERT_TRUE(outcome) << row.name;
      EXPECT_EQ(outcome->size(), row.sound.size() / 2) << row.name;
    }
  }
}

TEST(VoiceCapture, NoCallbackReachesTheRecordAfterTheStreamIsDropped) {
  auto run = run_capture(fake());
  ASSERT_TRUE(run.reply.wait_for(kWait));
  ASSERT_TRUE(run.audio->deliver(speech(4000, 0)));
  run.stop.send();
  auto outcome = outcome_of(run);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(run.audio->live_streams(), 0);
  // The fake refuses the delivery because no stream is alive, and the outcome keeps the 4000
  // samples of 2 bytes that it had at the stop.
  EXPECT_FALSE(run.audio->deliver(speech(4000, 0)));
  EXPECT_EQ(outcome->size(), 8000u);
}

TEST(VoiceCapture, AClosedStopChannelDiscardsTheAudio) {
  auto run = run_capture(fake());
  ASSERT_TRUE(run.reply.wait_for(kWait));
  // This sound is long and loud enough to be returned, so the error below comes from the closed
  // channel alone.
  ASSERT_TRUE(run.audio->deliver(speech(8000, 0)));
  run.stop.release();
  EXPECT_EQ(outcome_of(run), std::unexpected(voice_unavailable_error()));
  EXPECT_EQ(run.audio->live_streams(), 0);
}

TEST(VoiceCapture, AStopDuringTheGraceReturnsWhatTheRecordingHeld) {
  // The first limit bounds the recording, the second the wait for a stop after it. The sound is
  // delivered at play because a later delivery could miss the 1 ms recording time.
  CaptureLimits limits{std::chrono::milliseconds(1), kWait};
  FakeAudioScript script;
  script.sound_at_play = speech(4000, 0);
  auto run = run_capture(fake(script), limits);
  ASSERT_TRUE(run.reply.wait_for(kWait));
  // The recording limit passed: the stream is stopped, the thread waits.
  ASSERT_TRUE(run.audio->wait_for_stopped(kWait));
  run.stop.send();
  auto outcome = outcome_of(run);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->size(), 8000u);
}

TEST(VoiceCapture, NoStopWithinBothLimitsGivesUp) {
  // With neither a stop nor a close, the capture must end by itself once both limits have run out,
  // so a forgotten owner cannot keep it waiting.
  CaptureLimits limits{std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
  auto run = run_capture(fake(), limits);
  ASSERT_TRUE(run.reply.wait_for(kWait));
  EXPECT_EQ(outcome_of(run), std::unexpected(voice_unavailable_error()));
}

}  // namespace
}  // namespace kiv::ai::voice
