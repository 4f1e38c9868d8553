// Voice dictation through kiv-invoke on a real PulseAudio server with a
// pipe source as the microphone, transcribed by the account fake: the one
// upload (its key, reviews and body), how each answer ends the finish, one
// refresh after a refused token, the time limit, a cancel during the upload
// and a sign-out during the recording, the exact audio for five microphone
// formats (packed 24-bit through a sink's monitor), and a log without tokens
// or audio.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/base64.h"
#include "base/json.h"
#include "kiv-core-keyring/file_vault.h"
#include "mail-ai/account/session.h"
#include "mail-ai/managed/voice/convert.h"
#include "platform/pulse_audio_input.h"
#include "tests/support/eventually.h"
#include "tests/support/kiv-invoke/tests/center_invoke_fixture.h"
#include "tests/support/servers/pulse_audio_server.h"

namespace kiv::testing::dictation {
namespace {

using json::Value;
using namespace std::chrono_literals;

constexpr const char* kUpload = "/api/v1/products/managed/v1/audio/transcriptions/mail";
constexpr const char* kUpperBraced = "{ABCDEF01-2345-6789-ABCD-EF0123456789}";
constexpr const char* kLower = "abcdef01-2345-6789-abcd-ef0123456789";

Value failure(const std::string& code, const std::string& message) {
  return Value{{"ok", false}, {"error", Value{{"code", code}, {"message", message}}}};
}
const Value kUnavailable = failure("VOICE_UNAVAILABLE", "Voice transcription unavailable");
const Value kPending =
    failure("KIV_MANAGED_PENDING", "Voice transcription result could not be confirmed");

struct Format {
  const char* name;  // pulseaudio's
  std::uint32_t rate;
  std::uint16_t channels;
  std::size_t bytes;  // of one sample
  platform::SampleFormat delivered;
  PulseMicrophone microphone = PulseMicrophone::pipe_source;
};

// One sample of a loud tone in the format's own bytes.
void put_sample(const Format& f, double v, std::vector<std::byte>& out) {
  auto put = [&](auto x) {
    const auto* p = reinterpret_cast<const std::byte*>(&x);
    out.insert(out.end(), p, p + f.bytes);
  };
  if (std::strcmp(f.name, "float32le") == 0) return put(static_cast<float>(v));
  if (std::strcmp(f.name, "s16le") == 0) return put(static_cast<std::int16_t>(v * 32767));
  if (std::strcmp(f.name, "s24le") == 0) return put(static_cast<std::int32_t>(v * 8388607));
  if (std::strcmp(f.name, "s32le") == 0) return put(static_cast<std::int32_t>(v * 2147483647.0));
  if (std::strcmp(f.name, "u8") == 0) return put(static_cast<std::uint8_t>(128 + v * 127));
  ADD_FAILURE() << "no tone for " << f.name;
}

// `seconds` of a tone (each channel a little apart), then silence: as long
// again, and at least 256 KiB, so that when the write into the FIFO (64 KiB
// of buffer, which may still hold an earlier recording's tail) returns, the
// pipe source has read the tone.
std::vector<std::byte> tone(const Format& f, double seconds) {
  std::vector<std::byte> out;
  const auto frames = static_cast<std::size_t>(f.rate * seconds);
  const std::size_t frame_bytes = f.bytes * f.channels;
  const std::size_t silence = std::max(frames, (std::size_t{256} * 1024) / frame_bytes + 1);
  for (std::size_t i = 0; i < frames + silence; ++i) {
    for (std::uint16_t c = 0; c < f.channels; ++c) {
      const double v = i < frames ? 0.6 * std::sin(0.05 * static_cast<double>(i) + c) : 0.0;
      put_sample(f, v, out);
    }
  }
  return out;
}

class VoiceInvoke : public CenterInvokeFixture {
 protected:
  void start_pulse(const Format& f) {
    auto pulse = PulseAudioServer::start({f.name, f.rate, f.channels}, f.microphone);
    ASSERT_TRUE(pulse) << pulse.error();
    pulse_ = std::move(*pulse);
  }

  std::unique_ptr<InvokeSession> start_voice(std::vector<std::string> arguments = {}) {
    return start({pulse_->environment_entry()}, arguments);
  }

  // Starts a recording and feeds the microphone once it plays.
  void record(InvokeSession& s, const std::string& id, const std::vector<std::byte>& sound,
              Value reviews = Value::array({"rev-a", "rev-b"})) {
    const Value started = s.resolve("ai_voice_start", Value{{"id", id}, {"reviews", reviews}});
    // Its standard error says why when kiv-invoke has ended.
    ASSERT_EQ(started, Value::parse(R"({"ok":true,"data":null})")) << s.err();
    ASSERT_TRUE(pulse_->write(sound)) << "pipe source";
  }

  std::vector<CenterRecordedRequest> uploads() const { return fake_->requests("POST", kUpload); }

  std::vector<std::uint8_t> uploaded_pcm(const CenterRecordedRequest& r) const {
    const Value body = Value::parse(r.body);
    auto bytes = base64::decode(body["pcm"].get<std::string>());
    EXPECT_TRUE(bytes);
    return bytes ? std::vector<std::uint8_t>(bytes->begin(), bytes->end())
                 : std::vector<std::uint8_t>();
  }

  std::unique_ptr<PulseAudioServer> pulse_;
};

const Format kMono16k{"s16le", 16000, 1, 2, platform::SampleFormat::i16};

TEST_F(VoiceInvoke, OneUploadOfTheRecording) {
  start_pulse(kMono16k);
  store_vendor_session();
  fake_->account().set_transcript("  Hello world \n");
  auto s = start_voice();
  const auto sound = tone(kMono16k, 0.5);
  record(*s, kUpperBraced, sound);
  EXPECT_EQ(s->resolve("ai_voice_finish", Value{{"id", kLower}}),
            Value::parse(R"({"ok":true,"data":"Hello world"})"));
  auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header_values("Idempotency-Key"), std::vector<std::string>{kLower});
  EXPECT_EQ(sent[0].header_values("X-KIV-Mail-Data-Reviews"),
            std::vector<std::string>{"rev-a,rev-b"});
  const Value body = Value::parse(sent[0].body);
  EXPECT_EQ(sent[0].body, R"({"consent":true,"pcm":")" + body["pcm"].get<std::string>() + "\"}");
  EXPECT_GE(uploaded_pcm(sent[0]).size(), 8000u);
  // The recording is gone: a second finish finds none and sends nothing.
  EXPECT_EQ(s->resolve("ai_voice_finish", Value{{"id", kLower}}), kUnavailable);
  EXPECT_EQ(uploads().size(), 1u);
  const std::string err = s->err();
  s->finish();
  for (const auto& token : fake_->account().all_tokens()) {
    EXPECT_EQ(err.find(token), std::string::npos) << token;
  }
  EXPECT_EQ(err.find(body["pcm"].get<std::string>().substr(0, 32)), std::string::npos);
}

TEST_F(VoiceInvoke, AnswersOfTheService) {
  start_pulse(kMono16k);
  store_vendor_session();
  auto s = start_voice({"--voice-upload-limit-ms=5000"});
  struct Case {
    const char* name;
    std::optional<CenterFault> fault;
    int times;
    Value want;
    std::size_t requests;
  };
  const std::string coded = R"({"error":{"code":"KIV_QUOTA_EXCEEDED","message":"none left"}})";
  const Case cases[] = {
      {"422", CenterFault::scripted(422, "{}"), 1,
       failure("VOICE_EMPTY", "No speech was recognized"), 1},
      {"500 three times", CenterFault::scripted(500, "{}"), 3, kUnavailable, 3},
      {"coded", CenterFault::scripted(402, coded), 1,
       failure("KIV_QUOTA_EXCEEDED", "Voice transcription unavailable"), 1},
      {"stall", CenterFault::stalled(9000ms), 1, kPending, 1},
      {"unreadable 2xx", CenterFault::scripted(200, R"({"data":{}})"), 1, kPending, 1},
      {"refused twice", CenterFault::scripted(401, "{}"), 2,
       failure("AUTH_INVALID_TOKEN", "Voice transcription unavailable"), 2},
  };
  const auto sound = tone(kMono16k, 0.5);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->clear_requests();
    fake_->clear_faults();
    if (c.fault) fake_->fail("POST", kUpload, *c.fault, c.times);
    const std::string id = "00000000-0000-4000-8000-00000000000" + std::to_string(++n);
    record(*s, id, sound);
    EXPECT_EQ(s->resolve("ai_voice_finish", Value{{"id", id}}), c.want);
    EXPECT_EQ(uploads().size(), c.requests);
  }

  // A refused token: one refresh, the same key again, the new pair stored.
  fake_->clear_requests();
  fake_->clear_faults();
  const ai::StoredSession before = *ai::read_stored_session(secret(session_entry()).value_or(""));
  fake_->account().expire_access_tokens("u-1");
  record(*s, kLower, sound);
  EXPECT_EQ(s->resolve("ai_voice_finish", Value{{"id", kLower}}),
            Value::parse(R"({"ok":true,"data":"Hello world"})"));
  auto sent = uploads();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header_values("Idempotency-Key"), sent[1].header_values("Idempotency-Key"));
  auto stored = ai::read_stored_session(secret(session_entry()).value_or(""));
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->access_token, before.access_token);
  EXPECT_TRUE(fake_->account().access_live(stored->access_token));
  EXPECT_TRUE(fake_->account().refresh_live(stored->refresh_token));
}

TEST_F(VoiceInvoke, CancelDuringTheUploadAndSignOutDuringTheRecording) {
  start_pulse(kMono16k);
  store_vendor_session();
  auto s = start_voice();
  const auto sound = tone(kMono16k, 0.5);
  fake_->account().hold("POST", kUpload, 2, 60s);
  record(*s, kLower, sound);
  const int finishing = s->send("ai_voice_finish", Value{{"id", kLower}});
  ASSERT_TRUE(eventually([&] { return uploads().size() == 1; })) << s->answer_of(finishing);
  EXPECT_EQ(s->resolve("ai_voice_cancel", Value{{"id", kUpperBraced}}),
            Value::parse(R"({"ok":true,"data":null})"));
  EXPECT_EQ(s->answer_of(finishing)["resolve"], kUnavailable);
  // The account request lock is free: the terms are served while the
  // fake still holds the abandoned upload.
  EXPECT_EQ(s->resolve("ai_voice_disclosures", Value::object())["ok"], true);
  fake_->account().release("POST", kUpload);

  // A sign-out while recording drops it; the finish finds nothing to send.
  fake_->clear_requests();
  record(*s, kLower, sound);
  EXPECT_EQ(s->resolve("ai_logout", Value::object())["ok"], true);
  EXPECT_EQ(s->resolve("ai_voice_finish", Value{{"id", kLower}}), kUnavailable);
  EXPECT_TRUE(uploads().empty());
}

// What the converter makes of `silence` frames of zeros, the bytes written
// and `tail` frames of zeros, delivered as one buffer.
std::vector<std::uint8_t> converted(const Format& f, std::size_t silence,
                                    const std::vector<std::byte>& sound, std::size_t tail) {
  std::vector<std::byte> input(silence * f.channels * f.bytes, std::byte{0});
  input.insert(input.end(), sound.begin(), sound.end());
  input.resize(input.size() + tail * f.channels * f.bytes, std::byte{0});
  if (f.bytes == 3) {
    std::vector<std::byte> widened;
    platform::widen_packed24(input, widened);
    input = std::move(widened);
  }
  ai::voice::CaptureBuffer reference(f.rate);
  auto callback = ai::voice::data_callback_for(
      f.delivered,
      std::shared_ptr<ai::voice::CaptureBuffer>(&reference, [](ai::voice::CaptureBuffer*) {}),
      f.channels);
  callback(input);
  return reference.pcm;
}

TEST_F(VoiceInvoke, TheServiceReceivesTheConvertedMicrophone) {
  const Format formats[] = {
      {"float32le", 48000, 2, 4, platform::SampleFormat::f32},
      {"s16le", 44100, 1, 2, platform::SampleFormat::i16},
      {"s32le", 32000, 1, 4, platform::SampleFormat::i32},
      {"u8", 8000, 1, 1, platform::SampleFormat::u8},
      {"s24le", 96000, 2, 3, platform::SampleFormat::i24, PulseMicrophone::sink_monitor},
  };
  store_vendor_session();
  for (const auto& f : formats) {
    SCOPED_TRACE(f.name);
    fake_->clear_requests();
    start_pulse(f);
    auto s = start_voice();
    const auto sound = tone(f, 0.5);
    record(*s, kLower, sound);
    EXPECT_EQ(s->resolve("ai_voice_finish", Value{{"id", kLower}})["ok"], true);
    auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    const auto got = uploaded_pcm(sent[0]);
    const std::size_t tone_bytes = static_cast<std::size_t>(0.5 * 16000) * 2;
    if (f.microphone == PulseMicrophone::pipe_source) {
      // What the converter makes of the bytes written; the upload holds a
      // prefix of it (the silence after the tone may be cut by the stop).
      const auto reference = converted(f, 0, sound, 0);
      ASSERT_GE(got.size(), tone_bytes);
      ASSERT_LE(got.size(), reference.size());
      EXPECT_TRUE(std::equal(got.begin(), got.end(), reference.begin()));
    } else {
      // A monitor records silence before and after what was played, of a
      // length no one chose: the upload is a prefix of the conversion of
      // some number of silent frames, the bytes and silence, for a number
      // of frames that the leading zero samples pin down within one output
      // sample's span.
      const auto loud = std::find_if(got.begin(), got.end(), [](std::uint8_t b) { return b != 0; });
      const std::size_t quiet = static_cast<std::size_t>(loud - got.begin()) / 2;
      ASSERT_GE(got.size(), quiet * 2 + tone_bytes);
      const std::size_t span = f.rate / 16000;
      const std::size_t tail = got.size() / 2 * span;
      bool matched = false;
      for (std::size_t silence = quiet > 0 ? (quiet - 1) * span : 0;
           !matched && silence <= (quiet + 1) * span; ++silence) {
        const auto reference = converted(f, silence, sound, tail);
        matched =
            got.size() <= reference.size() && std::equal(got.begin(), got.end(), reference.begin());
      }
      EXPECT_TRUE(matched) << quiet << " silent samples of " << got.size() / 2;
    }
    s->finish();
  }
}

}  // namespace
}  // namespace kiv::testing::dictation
