// The upload of one dictation against the account fake: the one request it
// sends, how each answer and failure becomes the finish's result, the one
// refresh with the same key, the time limit, the cancel flag closing the
// exchange and freeing the account request lock, and a log without tokens
// or audio.
#include <gtest/gtest.h>

#include <atomic>

#include "base/base64.h"
#include "lib/mail-ai/tests/account/account_harness.h"
#include "lib/mail-ai/tests/run_task.h"
#include "mail-ai/managed/voice/transcribe.h"
#include "tests/support/eventually.h"

namespace kiv::ai::voice {
namespace {

using json::Value;
using kiv::testing::CenterFault;
using kiv::testing::eventually;
using namespace std::chrono_literals;

constexpr const char* kPath = "/api/v1/products/managed/v1/audio/transcriptions/mail";
// The recording id as raw bytes. kKey below is the same id in lower-case hyphenated form, AB CD EF
// 01 becoming "abcdef01", and is what the upload must send as its idempotency key.
constexpr uuid::Bytes kId = {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89,
                             0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89};
constexpr const char* kKey = "abcdef01-2345-6789-abcd-ef0123456789";

AiError error(const char* code, const char* message) { return ai_error_new(code, message); }
const AiError kUnavailable = error("VOICE_UNAVAILABLE", "Voice transcription unavailable");
// The result when a request went out but no usable answer came back: an unreadable 2xx, dropped
// connections, the time limit or a cancel. It differs from kUnavailable because the service may
// have done the work.
const AiError kPending =
    error("KIV_MANAGED_PENDING", "Voice transcription result could not be confirmed");
const AiError kEmpty = error("VOICE_EMPTY", "No speech was recognized");
const std::expected<std::string, AiError> kHelloWorld("Hello world");

// A repeatable byte pattern, so a test can rebuild the expected body. The value wraps at 256:
// index 36 gives 255 and index 37 gives 262 - 256 = 6.
std::vector<std::uint8_t> audio(std::size_t bytes) {
  std::vector<std::uint8_t> out(bytes);
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return out;
}

// Holds what an upload reads besides the recording: the account state, the epoch and the cancel
// flag. The 7 in recording() matches the starting value of epoch_, so an unchanged upload passes
// the epoch check.
class TranscriptionUpload : public ai::testing::AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    ports_.account = hooks_->state();
    // The epoch is read through a callback, so a test can change epoch_ after the ports are set up
    // and the upload sees the new value.
    ports_.epoch = [this] { return epoch_.load(); };
    session_ = sign_in_directly();
  }

  DictationUpload recording(std::size_t bytes = 8000) {
    return DictationUpload{kId, "", {"rev-a", "rev-b"}, 7, audio(bytes)};
  }
  std::expected<std::string, AiError> upload(DictationUpload up) {
    return ai::testing::run_task(runtime_, upload_dictation(ports_, std::move(up), flag_));
  }
  std::vector<kiv::testing::CenterRecordedRequest> posts() const {
    return fake_->requests("POST", kPath);
  }

  TranscribePorts ports_;
  std::atomic<std::uint64_t> epoch_{7};
  std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
  StoredSession session_;
};

TEST_F(TranscriptionUpload, SendsOneRequestAndTrimsTheText) {
  fake_->account().set_transcript("  Hello world \n");
  const auto pcm = audio(8000);
  ai::testing::CapturedStderr err;
  EXPECT_EQ(upload(recording()), kHelloWorld);
  const std::string log = err.text();
  auto sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  const auto& r = sent[0];
  const std::string base64 =
      base64::encode(std::string_view(reinterpret_cast<const char*>(pcm.data()), pcm.size()));
  // The body is compared as text, so member order and the lack of spaces count as well as the
  // values.
  EXPECT_EQ(r.body, R"({"consent":true,"pcm":")" + base64 + R"("})");
  EXPECT_EQ(r.header_values("Idempotency-Key"), std::vector<std::string>{kKey});
  EXPECT_EQ(r.header_values("X-KIV-Mail-Data-Reviews"), std::vector<std::string>{"rev-a,rev-b"});
  EXPECT_EQ(r.authorization, "Bearer " + session_.access_token);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_TRUE(r.header_values("X-KIV-Product").empty());
  EXPECT_EQ(log.find(session_.access_token), std::string::npos);
  // The first 40 base64 characters stand for 30 bytes of audio, enough to notice a log line that
  // holds even the beginning of the body.
  EXPECT_EQ(log.find(base64.substr(0, 40)), std::string::npos);
}

TEST_F(TranscriptionUpload, AnswersAndFailures) {
  struct Case {
    const char* name;
    CenterFault fault;
    int times;
    std::expected<std::string, AiError> want;
    std::size_t requests;
  };
  const std::string coded = R"({"error":{"code":"KIV_QUOTA_EXCEEDED","message":"no credits"}})";
  // The 500, 429 and dropped rows script three faults because the upload is tried three times; the
  // other answers end it after one request. A coded refusal keeps its code but gets the general
  // message in place of the service's own. Of the 2xx answers, one that cannot be read as data
  // with a text is pending, while a readable text that is blank means no speech.
  const Case cases[] = {
      {"422", CenterFault::scripted(422, "{}"), 1, std::unexpected(kEmpty), 1},
      {"422 coded", CenterFault::scripted(422, coded), 1,
       std::unexpected(error("KIV_QUOTA_EXCEEDED", "Voice transcription unavailable")), 1},
      {"500 three times", CenterFault::scripted(500, "{}"), 3, std::unexpected(kUnavailable), 3},
      {"429 three times", CenterFault::scripted(429, "{}"), 3, std::unexpected(kUnavailable), 3},
      {"409 coded", CenterFault::scripted(409, coded), 1,
       std::unexpected(error("KIV_QUOTA_EXCEEDED", "Voice transcription unavailable")), 1},
      {"400 plain", CenterFault::scripted(400, "{}"), 1, std::unexpected(kUnavailable), 1},
      {"2xx not JSON", CenterFault::scripted(200, "<html>"), 1, std::unexpected(kPending), 1},
      {"2xx empty", CenterFault::scripted(200, ""), 1, std::unexpected(kPending), 1},
      {"2xx data empty", CenterFault::scripted(200, R"({"data":{}})"), 1, std::unexpected(kPending),
       1},
      {"2xx text without data", CenterFault::scripted(200, R"({"text":"hi"})"), 1,
       std::unexpected(kPending), 1},
      {"2xx trailing", CenterFault::scripted(200, R"({"data":{"text":"hi"}} x)"), 1,
       std::unexpected(kPending), 1},
      {"2xx blank text", CenterFault::scripted(200, R"({"data":{"text":"  \u3000 "}})"), 1,
       std::unexpected(kEmpty), 1},
      {"2xx extra members",
       CenterFault::scripted(200, R"({"id":"x","data":{"lang":"en","text":" Hi there "}})"), 1,
       std::string("Hi there"), 1},
      {"dropped three times", CenterFault::dropped(), 3, std::unexpected(kPending), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing both keeps the request count of a row free of earlier rows and drops faults that
    // were not used up.
    fake_->clear_requests();
    fake_->clear_faults();
    fake_->fail("POST", kPath, c.fault, c.times);
    EXPECT_EQ(upload(recording()), c.want);
    EXPECT_EQ(posts().size(), c.requests);
  }
}

// The first POST is refused for its expired token and the second carries the rotated one. Key,
// reviews and body must be identical in both, so that the service can recognise the repeat as the
// same dictation.
TEST_F(TranscriptionUpload, OneRefreshWithTheSameKey) {
  fake_->account().expire_access_tokens("u-1");
  EXPECT_EQ(upload(recording()), kHelloWorld);
  auto sent = posts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(fake_->requests("POST", "/api/v1/auth/refresh").size(), 1u);
  EXPECT_EQ(sent[0].header_values("Idempotency-Key"), sent[1].header_values("Idempotency-Key"));
  EXPECT_EQ(sent[0].header_values("X-KIV-Mail-Data-Reviews"),
            sent[1].header_values("X-KIV-Mail-Data-Reviews"));
  EXPECT_EQ(sent[0].body, sent[1].body);
  auto stored = read_stored_session(secrets_->value(entry()).value_or(""));
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->access_token, session_.access_token);
  EXPECT_EQ(sent[1].authorization, "Bearer " + stored->access_token);
  EXPECT_TRUE(fake_->account().access_live(stored->access_token));

  // Two refusals in a row end the upload: one refresh is allowed, so there is no third POST. The
  // code is kept and the message is again the general one.
  fake_->clear_requests();
  fake_->fail("POST", kPath, CenterFault::scripted(401, "{}"), 2);
  EXPECT_EQ(upload(recording()),
            std::unexpected(error("AUTH_INVALID_TOKEN", "Voice transcription unavailable")));
  EXPECT_EQ(posts().size(), 2u);
}

TEST_F(TranscriptionUpload, ChecksBeforeSending) {
  struct Case {
    const char* name;
    std::function<void(DictationUpload&)> change;
    AiError want;
  };
  // Each change makes one precondition fail: the epoch differs from the recorded 7, the recording
  // belongs to a user other than the signed-in one, or there is no session. A missing session has
  // its own code; the other two give the general error.
  const Case cases[] = {
      {"epoch changed", [this](DictationUpload&) { epoch_ = 8; }, kUnavailable},
      {"another user", [](DictationUpload& u) { u.user_id = "u-2"; }, kUnavailable},
      {"signed out", [this](DictationUpload&) { hooks_->state()->set_session(std::nullopt); },
       error("AUTH_INVALID_TOKEN", "Voice transcription unavailable")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The changes touch fixture state as well as the upload, so the epoch and session are put back
    // before each row. The change has to run after recording() builds the upload and before it is
    // sent.
    epoch_ = 7;
    hooks_->state()->set_session(session_);
    DictationUpload up = recording();
    c.change(up);
    EXPECT_EQ(upload(std::move(up)), std::unexpected(c.want));
  }
  EXPECT_TRUE(posts().empty());
}

TEST_F(TranscriptionUpload, NoOutcomeWithinTheLimitIsPending) {
  // The limit is far below the 20 s given to the hold. The 15 s bound on the elapsed time also
  // lies under it, so a return caused by the hold running out would fail the test.
  ports_.upload_limit = 300ms;
  fake_->account().hold("POST", kPath, 2, 20s);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(upload(recording()), std::unexpected(kPending));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  fake_->account().release("POST", kPath);
  // The account request lock is free again.
  EXPECT_TRUE(hooks_->state()->account_lock.try_acquire());
}

TEST_F(TranscriptionUpload, TheCancelFlagClosesTheExchangeAndFreesTheLock) {
  fake_->account().hold("POST", kPath, 2, 30s);
  ai::testing::RunningTask<std::expected<std::string, AiError>> running(
      runtime_, upload_dictation(ports_, recording(), flag_));
  // Waiting until the fake has the request makes sure the cancel lands in mid-exchange, when the
  // upload holds the account lock; the failed try_acquire confirms that.
  ASSERT_TRUE(eventually([&] { return posts().size() == 1; }));
  EXPECT_FALSE(hooks_->state()->account_lock.try_acquire());
  const auto cancelled = std::chrono::steady_clock::now();
  flag_->store(true);
  // The request has already reached the service, so the upload reports pending. The count below
  // shows that a cancel does not lead to a retry.
  EXPECT_EQ(running.get(), std::unexpected(kPending));
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 10s);
  EXPECT_EQ(posts().size(), 1u);
  EXPECT_TRUE(hooks_->state()->account_lock.try_acquire());
  fake_->account().release("POST", kPath);
}

}  // namespace
}  // namespace kiv::ai::voice
