/*
 * Runs the recording slot through its states (empty, recording, finishing) with a fake microphone
 * and real capture threads. A start fills the slot, begin_finish hands the recording to its caller
 * while the slot stays occupied, and a discard, a cancel or a clear empties it. The id decides who
 * may act on the slot, so late cancels and late threads must leave a newer recording alone.
 * Threads answer on their own time, which is why many checks poll or compare the fixture's counts
 * of threads spawned and ended. Two tests at the end need no slot: they cover the mapping of
 * transport errors and the parsing of ids.
 */
#include "mail-ai/managed/voice/recording.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "lib/mail-ai/tests/managed/voice/voice_support.h"
#include "lib/mail-ai/tests/run_task.h"
#include "tests/support/eventually.h"

namespace kiv::ai::voice {
namespace {

using kiv::testing::eventually;
using kiv::testing::FakeAudioInput;
using namespace voice::testing;

// Kept in lower case with hyphens because the last test expects uuid::format to return exactly
// this text.
constexpr const char* kId = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr const char* kOtherId = "00112233-4455-4677-8899-aabbccddeeff";

// Only for ids known to parse; the result is dereferenced unchecked.
uuid::Bytes bytes(const char* id) { return *uuid::parse(id); }

class VoiceSlotTest : public ::testing::Test {
 protected:
  VoiceSlotTest() {
    ports_.slot = std::make_shared<RecordingSlot>();
    ports_.audio = audio_;
    // Read afresh at each call, so a test can change the epoch or the user between two steps of
    // one start.
    ports_.epoch = [this] { return epoch_.load(); };
    ports_.signed_in_user = [this]() -> std::expected<std::string, TransportError> {
      if (!user_) return std::unexpected(not_signed_in_error());
      return *user_;
    };
    // Wraps the real spawner to count threads. The first counter rises before the thread exists
    // and the second only after the body has returned, so equal counts mean that no body is still
    // running or touching the slot.
    ports_.spawn = [this](std::move_only_function<void()> body) {
      ++threads_spawned_;
      return voice_thread_spawner()([this, body = std::move(body)]() mutable {
        body();
        ++threads_ended_;
      });
    };
  }
  // The wrapped bodies write to threads_ended_ through this, so the fixture must outlive them. The
  // slot is cleared first because a capture still running would otherwise keep its thread alive
  // and the wait would fail.
  ~VoiceSlotTest() override {
    slot().clear_recording_slot();
    // Every capture thread this test started has ended before the fixture goes.
    EXPECT_TRUE(eventually([&] { return threads_ended_ == threads_spawned_; }));
  }

  std::expected<void, AiError> start(std::string id,
                                     std::vector<std::string> reviews = {"review-1"}) {
    return ai::testing::run_task(runtime_, start_voice_capture(ports_, std::move(id), reviews));
  }
  RecordingSlot& slot() { return *ports_.slot; }
  // Counts opened devices, not spawned threads. A start refused before it reaches the microphone
  // leaves this at zero.
  int threads_started() { return audio_->devices_opened(); }

  platform::AsyncRuntime runtime_;
  std::shared_ptr<FakeAudioInput> audio_ = std::make_shared<FakeAudioInput>();
  std::atomic<std::uint64_t> epoch_{7};
  // An empty value stands for a signed-out user.
  std::optional<std::string> user_ = "user-1";
  std::atomic<int> threads_spawned_{0};
  std::atomic<int> threads_ended_{0};
  VoicePorts ports_;
};

TEST_F(VoiceSlotTest, StartRefusalsComeInTheirOrderAndLeaveTheSlotAlone) {
  const std::string id_4096(4096, 'a');
  // Two of these with two more bytes and one separator make 2047 + 1 + 2049 = 4097, one byte over
  // the limit.
  const std::string half(2047, 'b');
  struct Row {
    const char* name;
    std::string id;
    std::vector<std::string> reviews;
    bool signed_in;
    AiError error;
  };
  const AiError consent = ai_error_new(kConsentRequired, kConsentRequiredMessage);
  // The first row breaks two rules at once, a bad id and no reviews, and expects the id's error,
  // which fixes the order of those checks. Each later row breaks a single rule.
  const std::vector<Row> rows = {
      {"not a uuid before bad reviews", "not-a-uuid", {}, true, voice_unavailable_error()},
      {"no reviews", kId, {}, true, consent},
      {"a space", kId, {"review 1"}, true, consent},
      {"a slash", kId, {"review/1"}, true, consent},
      {"an empty id", kId, {"review-1", ""}, true, consent},
      {"joined 4097 bytes", kId, {half, half + "bb"}, true, consent},
      {"signed out",
       kId,
       {"review-1"},
       false,
       ai_error_new(kAuthInvalidToken, kVoiceUnavailableMessage)},
  };
  for (const auto& row : rows) {
    user_ = row.signed_in ? std::optional<std::string>("user-1") : std::nullopt;
    EXPECT_EQ(start(row.id, row.reviews), std::unexpected(row.error)) << row.name;
    EXPECT_TRUE(slot().is_empty()) << row.name;
  }
  EXPECT_EQ(threads_started(), 0);
}

TEST_F(VoiceSlotTest, ReviewsOfExactly4096BytesAndEveryAllowedCharacterPass) {
  // With the separator, 2047 + 1 + 2048 is exactly 4096, so the limit itself is allowed. The next
  // line also shows that a repeated review id is accepted.
  EXPECT_TRUE(check_reviews({std::string(2047, 'b'), std::string(2048, 'c')}));
  EXPECT_TRUE(check_reviews({"aZ09-.:_", "aZ09-.:_"}));
  // A single review has no separator, so it may use all 4096 bytes itself.
  ASSERT_TRUE(start(kId, {std::string(4096, 'a')}));
  EXPECT_EQ(slot().current_id(), bytes(kId));
}

TEST_F(VoiceSlotTest, ASecondStartIsRefusedWhileRecordingOrFinishing) {
  ASSERT_TRUE(start(kId));
  EXPECT_EQ(start(kOtherId), std::unexpected(voice_unavailable_error()));
  // Repeating the running recording's own id is refused too; a start is not idempotent.
  EXPECT_EQ(start(kId), std::unexpected(voice_unavailable_error()));
  auto [cancel_tx, cancel_rx] = make_one_shot<CancelSignal>();
  ASSERT_TRUE(slot().begin_finish(bytes(kId), std::move(cancel_tx)));
  EXPECT_EQ(start(kOtherId), std::unexpected(voice_unavailable_error()));
  EXPECT_TRUE(slot().is_finishing());
  EXPECT_EQ(slot().current_id(), bytes(kId));
}

TEST_F(VoiceSlotTest, AThreadThatCannotBeCreatedLeavesTheSlotEmpty) {
  // This replaces the counting wrapper, so both counters stay at zero and the destructor's wait
  // still ends. The spawner's own error text does not reach the caller, who sees the microphone
  // error.
  ports_.spawn = [](std::move_only_function<void()>) -> std::expected<void, std::string> {
    return std::unexpected(std::string("Resource temporarily unavailable"));
  };
  EXPECT_EQ(start(kId), std::unexpected(voice_microphone_error()));
  EXPECT_TRUE(slot().is_empty());
}

TEST_F(VoiceSlotTest, AMicrophoneFailureIsTheStartsAnswerAndTheThreadEmptiesTheSlot) {
  kiv::testing::FakeAudioScript script;
  script.no_device = true;
  audio_->set_script(script);
  EXPECT_EQ(start(kId), std::unexpected(voice_microphone_error()));
  // The start's answer and the emptying of the slot are separate steps of the thread, so the slot
  // may still be occupied for a moment.
  EXPECT_TRUE(eventually([&] { return slot().is_empty(); }));
}

TEST_F(VoiceSlotTest, AnEpochChangeDuringTheStartDiscardsTheRecording) {
  // The counting spawner is copied before ports_.spawn is replaced, so the new one can call it
  // without calling itself.
  auto spawn = ports_.spawn;
  ports_.spawn = [this, spawn](std::move_only_function<void()> body) {
    // The start has read 7 by now and finds 8 when it reads again, so it gives up the recording
    // although the microphone came up.
    ++epoch_;  // a configuration save after the first reading
    return spawn(std::move(body));
  };
  EXPECT_EQ(start(kId), std::unexpected(voice_unavailable_error()));
  EXPECT_TRUE(slot().is_empty());
  EXPECT_TRUE(audio_->wait_for_stopped(kWait));  // the microphone had started
}

TEST_F(VoiceSlotTest, FinishTakesTheRecordingAndItsAudio) {
  ASSERT_TRUE(start(kId, {"r-1", "r-2"}));
  ASSERT_TRUE(audio_->deliver(speech(4000, 0)));
  auto [cancel_tx, cancel_rx] = make_one_shot<CancelSignal>();
  // The braced upper-case form differs from the text given to start; ids are compared by their
  // bytes.
  auto recording = slot().begin_finish(*uuid::parse("{6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B}"),
                                       std::move(cancel_tx));
  ASSERT_TRUE(recording);
  EXPECT_EQ(recording->user_id, "user-1");
  EXPECT_EQ(recording->reviews, (std::vector<std::string>{"r-1", "r-2"}));
  EXPECT_EQ(recording->epoch, 7u);
  ASSERT_TRUE(recording->stop.send());
  auto audio = recording->capture_result.wait_for(kWait);
  ASSERT_TRUE(audio && *audio);
  // 4000 mono samples at 16 kHz need no resampling and become two bytes each, hence 8000.
  EXPECT_EQ((*audio)->size(), 8000u);
  // The thread found the slot Finishing and left it to the finish.
  EXPECT_TRUE(slot().is_finishing());
  slot().discard_recording(bytes(kId));
  EXPECT_TRUE(slot().is_empty());
}

TEST_F(VoiceSlotTest, EveryWrittenFormOfOneIdNamesTheSameRecording) {
  const char* forms[] = {"6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B", "6f1c2a3b4d5e4f608a7b9c0d1e2f3a4b",
                         "{6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b}",
                         "urn:uuid:6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"};
  for (const char* form : forms) {
    ASSERT_TRUE(start(kId)) << form;
    cancel_voice_capture(slot(), form);
    EXPECT_TRUE(slot().is_empty()) << form;
    // The same id again only once its thread is gone, whose end would
    // otherwise take the new recording for its own.
    EXPECT_TRUE(eventually([&] { return threads_ended_ == threads_spawned_; }));
  }
}

TEST_F(VoiceSlotTest, CancelEdgesChangeNothingButTheirOwnRecording) {
  ASSERT_TRUE(start(kId));
  // An empty id, one that is a digit short and plain words do not parse; the last id is well
  // formed but belongs to no recording here.
  for (const char* id : {"", "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4", "not a uuid", kOtherId}) {
    cancel_voice_capture(slot(), id);
    EXPECT_EQ(slot().current_id(), bytes(kId)) << id;
  }
  cancel_voice_capture(slot(), kId);
  EXPECT_TRUE(slot().is_empty());
  cancel_voice_capture(slot(), kId);  // twice: still nothing to do
  EXPECT_TRUE(slot().is_empty());
  // The cancelled capture stops and its stream goes.
  EXPECT_TRUE(audio_->wait_for_stopped(kWait));
}

TEST_F(VoiceSlotTest, CancellingAnEarlierIdLeavesTheNewerRecordingRunning) {
  ASSERT_TRUE(start(kOtherId));
  cancel_voice_capture(slot(), kOtherId);
  ASSERT_TRUE(start(kId));
  // A cancel that arrives late, after its recording has gone, must not hit the one that took its
  // place.
  cancel_voice_capture(slot(), kOtherId);
  EXPECT_EQ(slot().current_id(), bytes(kId));
}

TEST_F(VoiceSlotTest, ALateThreadLeavesANewerRecordingAlone) {
  ASSERT_TRUE(start(kOtherId));
  cancel_voice_capture(slot(), kOtherId);
  ASSERT_TRUE(start(kId));
  // Whenever the first thread ends, its end finds another id.
  EXPECT_TRUE(eventually([&] { return threads_ended_ == 1; }));
  // Repeats the old thread's closing call by hand, so the mismatch of ids is tested whatever the
  // timing of the real thread was.
  slot().end_capture(bytes(kOtherId));
  EXPECT_EQ(slot().current_id(), bytes(kId));
  EXPECT_FALSE(slot().is_finishing());
}

TEST_F(VoiceSlotTest, ACancelDuringTheFinishCompletesItsCancelSignal) {
  ASSERT_TRUE(start(kId));
  auto [cancel_tx, cancel_rx] = make_one_shot<CancelSignal>();
  auto recording = slot().begin_finish(bytes(kId), std::move(cancel_tx));
  ASSERT_TRUE(recording);
  // Handing over the recording must not complete the signal; only the cancel below does.
  EXPECT_FALSE(cancel_rx.is_complete());
  cancel_voice_capture(slot(), "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B");
  EXPECT_TRUE(slot().is_empty());
  EXPECT_TRUE(cancel_rx.is_complete());
  // The signal completes without carrying a value, so a waiting finish has to take completion
  // itself as the cancel.
  EXPECT_FALSE(cancel_rx.wait_for(kWait).has_value());
  ASSERT_TRUE(start(kOtherId));  // a new start at once
}

TEST_F(VoiceSlotTest, ClearingTheSlotEndsTheCaptureWithoutAudio) {
  ASSERT_TRUE(start(kId));
  ASSERT_TRUE(audio_->deliver(speech(8000, 0)));
  slot().clear_recording_slot();
  EXPECT_TRUE(slot().is_empty());
  EXPECT_TRUE(audio_->wait_for_stopped(kWait));
  auto [cancel_tx, cancel_rx] = make_one_shot<CancelSignal>();
  // The sound delivered earlier cannot be fetched any more: with the slot empty there is no
  // recording to hand over.
  EXPECT_FALSE(slot().begin_finish(bytes(kId), std::move(cancel_tx)));
}

TEST_F(VoiceSlotTest, BeginFinishWithAnotherIdLeavesTheSlotAsItWas) {
  ASSERT_TRUE(start(kId));
  auto [cancel_tx, cancel_rx] = make_one_shot<CancelSignal>();
  // A wrong id must not move the slot to finishing, or the real owner could no longer finish its
  // recording.
  EXPECT_FALSE(slot().begin_finish(bytes(kOtherId), std::move(cancel_tx)));
  EXPECT_FALSE(slot().is_finishing());
  EXPECT_EQ(slot().current_id(), bytes(kId));
}

TEST(VoiceErrors, ManagedFailuresMapToVoiceErrors) {
  struct Row {
    TransportError error;
    AiError expected;
  };
  // Status 422 means no speech, while 400 and 500 are plain unavailability. A service error keeps
  // its code, but its message is replaced by the fixed voice text. Rate limits, timeouts and
  // network errors all become the same unavailable error.
  const Row rows[] = {
      {TransportError::unauthorized(), ai_error_new("AUTH_INVALID_TOKEN", "Sign in to KIV again")},
      {TransportError::http_status(422, "no speech"), voice_empty_error()},
      {TransportError::service("KIV_CREDITS_EXHAUSTED", "余额不足"),
       ai_error_new("KIV_CREDITS_EXHAUSTED", "Voice transcription unavailable")},
      {TransportError::http_status(500, "oops"), voice_unavailable_error()},
      {TransportError::http_status(400, "bad"), voice_unavailable_error()},
      {TransportError::rate_limited(3), voice_unavailable_error()},
      {TransportError::timeout(), voice_unavailable_error()},
      {TransportError::network("reset"), voice_unavailable_error()},
  };
  for (const auto& row : rows) EXPECT_EQ(map_voice_error(row.error), row.expected);
}

TEST(VoiceIds, TheStandardTextFormsParseAndOthersDoNot) {
  const auto expected = bytes(kId);
  // Hyphens may be missing and the case of the digits may vary, even within one id; all four give
  // the same bytes.
  for (const char* good :
       {"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", "6F1C2A3B4D5E4F608A7B9C0D1E2F3A4B",
        "{6f1c2a3b-4d5e-4f60-8a7b-9C0D1E2F3A4B}", "urn:uuid:6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"})
    EXPECT_EQ(uuid::parse(good), expected) << good;
  // Beyond wrong lengths and characters, this pins the narrow cases: braces need the hyphenated
  // form and a closing brace, and the urn prefix must be in lower case.
  for (const char* bad :
       {"", "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4", "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4bb",
        "6f1c2a3b_4d5e-4f60-8a7b-9c0d1e2f3a4b", "{6f1c2a3b4d5e4f608a7b9c0d1e2f3a4b}",
        "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4g", "URN:UUID:6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",
        "{6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"})
    EXPECT_FALSE(uuid::parse(bad)) << bad;
  EXPECT_EQ(uuid::format(expected), kId);
}

}  // namespace
}  // namespace kiv::ai::voice
