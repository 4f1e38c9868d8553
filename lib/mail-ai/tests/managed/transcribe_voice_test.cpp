// A finish of a recording made on the scriptable microphone, against the
// account fake: the recording is taken once, a cancel during the upload or
// while the capture is collected ends it at once with the slot empty and
// the account request lock free, and quiet audio sends nothing.
#include <gtest/gtest.h>

#include <cmath>

#include "lib/mail-ai/tests/account/account_harness.h"
#include "lib/mail-ai/tests/run_task.h"
#include "mail-ai/managed/voice/transcribe.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_audio_input.h"

namespace kiv::ai::voice {
namespace {

using kiv::testing::eventually;
using namespace std::chrono_literals;

constexpr const char* kUploadPath = "/api/v1/products/managed/v1/audio/transcriptions/mail";
constexpr const char* kRecording = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
const AiError kNoRecording = ai_error_new("VOICE_UNAVAILABLE", "Voice transcription unavailable");
const std::expected<std::string, AiError> kTranscript("Hello world");

// Half a second of a loud 16 kHz mono float tone.
std::vector<std::byte> loud_tone() {
  std::vector<std::byte> out;
  for (int i = 0; i < 8000; ++i) {
    const float v = 0.5f * std::sin(0.07f * static_cast<float>(i));
    const auto* p = reinterpret_cast<const std::byte*>(&v);
    out.insert(out.end(), p, p + sizeof v);
  }
  return out;
}

class TranscribeVoice : public ai::testing::AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    sign_in_directly();
    hooks_->voice_ports().audio = microphone_;
  }

  void start(const std::vector<std::byte>& sound) {
    kiv::testing::FakeAudioScript script;
    script.sound_at_play = sound;
    microphone_->set_script(script);
    auto started =
        ai::testing::run_task(runtime_, hooks_->start_voice_capture(kRecording, {"rev-1"}));
    ASSERT_TRUE(started) << started.error().code;
  }
  std::size_t uploads() const { return fake_->requests("POST", kUploadPath).size(); }

  std::shared_ptr<kiv::testing::FakeAudioInput> microphone_ =
      std::make_shared<kiv::testing::FakeAudioInput>();
};

TEST_F(TranscribeVoice, TakenOnceAndGoneAfterwards) {
  EXPECT_EQ(ai::testing::run_task(runtime_, hooks_->finish_voice_capture(kRecording)),
            std::unexpected(kNoRecording));
  EXPECT_EQ(ai::testing::run_task(runtime_, hooks_->finish_voice_capture("not a uuid")),
            std::unexpected(kNoRecording));
  start(loud_tone());
  EXPECT_EQ(ai::testing::run_task(
                runtime_, hooks_->finish_voice_capture("{6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B}")),
            kTranscript);
  EXPECT_TRUE(hooks_->recording_slot()->is_empty());
  EXPECT_EQ(ai::testing::run_task(runtime_, hooks_->finish_voice_capture(kRecording)),
            std::unexpected(kNoRecording));
  EXPECT_EQ(uploads(), 1u);
}

TEST_F(TranscribeVoice, QuietAudioSendsNothing) {
  start(std::vector<std::byte>(8000 * sizeof(float)));
  EXPECT_EQ(ai::testing::run_task(runtime_, hooks_->finish_voice_capture(kRecording)),
            std::unexpected(ai_error_new("VOICE_EMPTY", "No speech was recognized")));
  EXPECT_EQ(uploads(), 0u);
  EXPECT_TRUE(hooks_->recording_slot()->is_empty());
}

TEST_F(TranscribeVoice, ACancelDuringTheUploadEndsItAtOnce) {
  start(loud_tone());
  fake_->account().hold("POST", kUploadPath, 2, 60s);
  ai::testing::RunningTask<std::expected<std::string, AiError>> finishing(
      runtime_, hooks_->finish_voice_capture(kRecording));
  ASSERT_TRUE(eventually([&] { return uploads() == 1; }));
  // A second finish of the same id finds no recording and leaves the first.
  EXPECT_EQ(ai::testing::run_task(runtime_, hooks_->finish_voice_capture(kRecording)),
            std::unexpected(kNoRecording));
  EXPECT_FALSE(finishing.finished_within(0ms));
  const auto cancelled = std::chrono::steady_clock::now();
  hooks_->cancel_voice_capture("6F1C2A3B4D5E4F608A7B9C0D1E2F3A4B");
  EXPECT_EQ(finishing.get(), std::unexpected(kNoRecording));
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 15s);
  EXPECT_TRUE(hooks_->recording_slot()->is_empty());
  EXPECT_TRUE(hooks_->state()->account_lock.try_acquire());
  fake_->account().release("POST", kUploadPath);
}

TEST_F(TranscribeVoice, ACancelWhileWaitingForTheLockEndsIt) {
  start(loud_tone());
  auto held = hooks_->state()->account_lock.try_acquire();
  ASSERT_TRUE(held);
  ai::testing::RunningTask<std::expected<std::string, AiError>> finishing(
      runtime_, hooks_->finish_voice_capture(kRecording));
  ASSERT_TRUE(eventually([&] { return hooks_->state()->account_lock.waiting() == 1; }));
  hooks_->cancel_voice_capture(kRecording);
  EXPECT_EQ(finishing.get(), std::unexpected(kNoRecording));
  EXPECT_EQ(uploads(), 0u);
  held.reset();
  // The lock the abandoned wait would have got is passed on.
  EXPECT_TRUE(eventually([&] { return hooks_->state()->account_lock.try_acquire().has_value(); }));
}

}  // namespace
}  // namespace kiv::ai::voice
