// Voice dictation in the real window: in the assistant panel's message box
// the microphone first shows the transcription terms; accepting them opens
// the microphone, which is a private PulseAudio server's pipe source; the
// tone is written into it once the page says it records; stopping uploads
// the recording once to the account fake, and its transcript joins what was
// typed. The window is signed in to the vendor account by a session stored
// in its credential vault before it starts, and its mailbox is synced from
// Dovecot on loopback. Each state is kept as a screenshot beside the binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "kiv-core-keyring/file_vault.h"
#include "mail-ai/account/session.h"
#include "tests/e2e/support/mail_window_suite.h"
#include "tests/e2e/support/webdriver.h"
#include "tests/support/empty_keyring.h"
#include "tests/support/servers/mail_center_fake.h"
#include "tests/support/servers/mail_servers.h"
#include "tests/support/servers/pulse_audio_server.h"

namespace kiv::e2e::voice {
namespace {

using json::Value;
using namespace std::chrono_literals;

const testing::MailUser kUser = {"speaker@example.test", "speaker-secret"};
constexpr const char* kVendorUser = "u-voice-window";
constexpr const char* kUpload = "/api/v1/products/managed/v1/audio/transcriptions/mail";
constexpr std::uint32_t kRate = 16000;

const std::string kNote = text_mail({.to = kUser.name,
                                     .subject = "Meeting notes",
                                     .body = "Please send me your notes.\r\n\r\nAnn\r\n"});

// Half a second of a loud tone as s16le mono bytes, then silence: as long
// again and at least 256 KiB, so that when the write into the FIFO (64 KiB)
// returns, the pipe source has taken the whole tone.
std::vector<std::byte> tone() {
  const std::size_t frames = kRate / 2;
  const std::size_t silence = std::max(frames, std::size_t{256} * 1024 / 2 + 1);
  std::vector<std::byte> out((frames + silence) * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto s = static_cast<std::int16_t>(0.6 * std::sin(0.05 * static_cast<double>(i)) * 32767);
    const auto u = static_cast<std::uint16_t>(s);
    out[2 * i] = static_cast<std::byte>(u & 0xff);
    out[2 * i + 1] = static_cast<std::byte>(u >> 8);
  }
  return out;
}

class VoiceUi : public MailWindowSuite {
 protected:
  VoiceUi() : MailWindowSuite("kiv-voice-window", KIV_E2E_OUT "/voice") {}

  void start_peers() override {
    ASSERT_TRUE(start_mail_peers(kUser, kNote));
    auto pulse = testing::PulseAudioServer::start({"s16le", kRate, 1});
    ASSERT_TRUE(pulse) << pulse.error();
    pulse_ = std::move(*pulse);
  }
  void stop_peers() override {
    pulse_.reset();
    stop_mail_peers();
  }

  // A signed-in session in the window's own vault, as a sign-in leaves it.
  ::testing::AssertionResult store_session() {
    center_->account().add_user({kVendorUser, "speaker@kiv.test", Value::object()});
    auto [access, refresh] = center_->account().issue_tokens(kVendorUser);
    const ai::StoredSession session{access, refresh, "device-voice", kVendorUser,
                                    "speaker@kiv.test"};
    keyring::CredentialVault vault(session_->data_dir() / "kiv/credentials",
                                   std::make_unique<testing::EmptyKeyring>());
    auto stored = vault.set("com.zembrik.mail", ai::stored_session_account(center_->origin()),
                            ai::write_stored_session(session, 1'700'000'000));
    if (!stored) return ::testing::AssertionFailure() << stored.error().message;
    return ::testing::AssertionSuccess();
  }

  std::string phase() {
    const Value v = page(
        "const b = document.querySelector('[data-testid=voice-button]');"
        "return b ? b.dataset.phase : null;");
    return v.is_string() ? v.get<std::string>() : v.dump();
  }
  std::string input_value() {
    const Value v = page("return document.querySelector('[data-testid=assistant-input]').value;");
    return v.is_string() ? v.get<std::string>() : v.dump();
  }

  std::unique_ptr<testing::PulseAudioServer> pulse_;
};

TEST_F(VoiceUi, TermsAcceptRecordStopAppendsTheTranscriptToTheMessage) {
  ASSERT_TRUE(store_session());
  center_->account().set_transcript("  明天上午十点开会 \n");
  ASSERT_TRUE(
      open_mailbox(KIV_MAIL_BIN, "Speaker", {"Meeting notes"}, {pulse_->environment_entry()}));
  const Value status = invoke("ai_login_status", Value::object());
  ASSERT_TRUE(status["data"].is_object() && status["data"].contains("loggedIn")) << status.dump();

  ASSERT_TRUE(click("assistant-button"));
  ASSERT_TRUE(
      wait_page("const p = document.getElementById('mail-assistant');"
                "return !!p && document.activeElement === "
                "p.querySelector('[data-testid=assistant-input]') &&"
                " !!p.querySelector('[data-testid=voice-button]');"))
      << body_text();
  auto box = driver_->find("[data-testid=assistant-input]");
  ASSERT_TRUE(box);
  ASSERT_TRUE(driver_->type_into(*box, "请记下：  "));
  ASSERT_TRUE(
      wait_page("return document.querySelector('[data-testid=assistant-input]').value"
                " === '请记下：  ';"));
  EXPECT_EQ(page("return document.querySelector('[data-testid=voice-button]')"
                 ".getAttribute('aria-label');"),
            "开始语音输入");

  // The terms come first; the microphone waits for them.
  ASSERT_TRUE(click("voice-button"));
  ASSERT_TRUE(wait_page("return !!document.querySelector('[data-testid=voice-terms]');"))
      << body_text();
  EXPECT_EQ(page("return document.querySelector('[data-testid=voice-terms]')"
                 ".getAttribute('aria-label');"),
            "语音转写数据处理说明");
  EXPECT_EQ(page("return [...document.querySelectorAll('[data-testid=voice-provider]')]"
                 ".map((p) => p.textContent);"),
            Value::array({"Speech ProviderEUnoneimmediate"}));
  EXPECT_EQ(page("return document.querySelector('[data-testid=voice-button]').disabled;"), true);
  screenshot("voice-terms");

  ASSERT_TRUE(click("voice-accept"));
  ASSERT_TRUE(eventually([&] { return phase() == "recording"; })) << phase() << body_text();
  EXPECT_EQ(text_of("voice-status"), "录音中");
  EXPECT_EQ(page("return document.querySelector('[data-testid=voice-button]')"
                 ".getAttribute('aria-label');"),
            "停止并转写");
  EXPECT_EQ(page("return !document.querySelector('[data-testid=voice-terms]');"), true);
  ASSERT_EQ(pulse_->source_outputs().value_or(0), 1u);
  screenshot("voice-recording");

  // The microphone hears the tone only now that the page says it records.
  const auto sound = tone();
  ASSERT_TRUE(pulse_->write(sound)) << "pipe source";
  ASSERT_TRUE(click("voice-button"));
  ASSERT_TRUE(eventually([&] { return input_value() == "请记下： 明天上午十点开会"; }))
      << input_value() << "\n"
      << body_text();
  EXPECT_EQ(phase(), "idle");
  EXPECT_EQ(page("return document.activeElement === "
                 "document.querySelector('[data-testid=assistant-input]');"),
            true);
  EXPECT_EQ(page("return document.querySelectorAll('[data-testid=voice-error]').length;"), 0);
  screenshot("voice-appended");

  // One upload, holding what the microphone heard: at 16 kHz mono s16 the
  // bytes pass unchanged, up to where the stop cut the silence.
  const auto sent = center_->requests("POST", kUpload);
  ASSERT_EQ(sent.size(), 1u);
  const Value body = Value::parse(sent[0].body);
  auto pcm = base64::decode(body["pcm"].get<std::string>());
  ASSERT_TRUE(pcm);
  ASSERT_GE(pcm->size(), 8000u);
  ASSERT_LE(pcm->size(), sound.size());
  EXPECT_EQ(std::memcmp(pcm->data(), sound.data(), pcm->size()), 0);
  EXPECT_EQ(sent[0].header_values("X-KIV-Mail-Data-Reviews"),
            std::vector<std::string>{"voice-review-1"});
  // The stream is closed once the recording is collected.
  EXPECT_TRUE(eventually([&] { return pulse_->source_outputs().value_or(1) == 0; }));
}

}  // namespace
}  // namespace kiv::e2e::voice
