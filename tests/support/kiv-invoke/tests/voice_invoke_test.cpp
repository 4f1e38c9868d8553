// ai_voice_start and ai_voice_cancel through kiv-invoke: the shell's and the
// slot's refusals, then a signed-in dictation on a real PulseAudio server
// whose record stream and "mail-voice" thread a cancel or a sign-out end,
// and a missing server that spawns nothing.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/json.h"
#include "tests/support/eventually.h"
#include "tests/support/kiv-invoke/tests/center_invoke_fixture.h"
#include "tests/support/servers/pulse_audio_server.h"
#include "tests/support/thread_names.h"

namespace kiv::testing {
namespace {

using json::Value;
using namespace std::chrono_literals;

// Written in lower case with hex letters, so the same id in upper case and braces, as the cancel
// test sends it, differs as text.
constexpr const char* kId = "3d5c8f0e-2b6a-4e71-9c4d-8a1f0b2e7c63";

int voice_threads(pid_t pid) { return threads_named(pid, "mail-voice"); }

// Processes whose parent is `pid`.
int children_of(pid_t pid) {
  DIR* proc = ::opendir("/proc");
  int found = 0;
  while (dirent* entry = ::readdir(proc)) {
    // Only entries whose name starts with a digit are processes; "self", "meminfo" and the like
    // are passed over.
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string text;
    std::getline(stat, text);
    // The command name stands in parentheses and may itself hold spaces or a ")", so the fields
    // are read from the last one. From "42 (a) b) S 7 1" the rest is "S 7 1": state "S", parent 7.
    auto close = text.rfind(')');
    // A process that ended between the listing and the read gives an empty line, which has no ")"
    // and is skipped.
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    // An ended child that has not been waited for still has its entry, so it counts too.
    if (parent == pid) ++found;
  }
  ::closedir(proc);
  return found;
}

// An empty array passed here is still a present "reviews", which is a different case from leaving
// the key out.
Value start_args(Value reviews = Value::array({"mail-voice-2025-01"})) {
  return Value{{"id", kId}, {"reviews", std::move(reviews)}};
}

class VoiceInvokeIntegration : public CenterInvokeFixture {
 protected:
  void SetUp() override {
    CenterInvokeFixture::SetUp();
    add_vendor_user();
  }

  // The PulseAudio client library takes PULSE_SERVER ahead of its default, so each test decides
  // which server is reached, not the machine it runs on.
  std::unique_ptr<InvokeSession> start_with(const std::string& pulse_server) {
    return start({"PULSE_SERVER=" + pulse_server});
  }
};

TEST_F(VoiceInvokeIntegration, RefusalsComeFromTheShellAndTheSlot) {
  auto s = start_with("unix:/nonexistent/kiv-voice/native");
  // Without "reviews" the shell refuses before the body runs.
  EXPECT_TRUE(s->call("ai_voice_start", Value{{"id", kId}}).contains("reject"));
  // Nobody has signed in, and the socket path does not exist: the token error, not a microphone
  // one, shows that the sign-in is checked before any sound server matters.
  EXPECT_EQ(s->resolve("ai_voice_start", start_args()).dump(),
            R"({"ok":false,"error":{"code":"AUTH_INVALID_TOKEN",)"
            R"("message":"Voice transcription unavailable"}})");
  // Still signed out, yet the answer is about consent, so empty reviews are refused ahead of the
  // missing sign-in.
  EXPECT_EQ(s->resolve("ai_voice_start", start_args(Value::array())).dump(),
            R"({"ok":false,"error":{"code":"KIV_MAIL_DATA_CONSENT_REQUIRED",)"
            R"("message":"Review the voice data terms"}})");
  // Both the id and the reviews are bad here; the id's refusal wins, which puts it first in the
  // order id, consent, sign-in.
  EXPECT_EQ(s->resolve("ai_voice_start", Value{{"id", "nope"}, {"reviews", Value::array()}}).dump(),
            R"({"ok":false,"error":{"code":"VOICE_UNAVAILABLE",)"
            R"("message":"Voice transcription unavailable"}})");
  // A cancel that matches no dictation is a success, even with a malformed id.
  EXPECT_EQ(s->resolve("ai_voice_cancel", Value{{"id", "nope"}}).dump(),
            R"({"ok":true,"data":null})");
}

TEST_F(VoiceInvokeIntegration, NoSoundServerIsAMicrophoneFailureAndNothingIsSpawned) {
  auto s = start_with("unix:" + (home() / "no-pulse" / "native").string());
  ASSERT_TRUE(sign_in(*s));
  EXPECT_EQ(s->resolve("ai_voice_start", start_args()).dump(),
            R"({"ok":false,"error":{"code":"VOICE_MICROPHONE",)"
            R"("message":"Could not use the microphone"}})");
  // PulseAudio clients can start a server themselves when they find none; no such child may be
  // there.
  EXPECT_EQ(children_of(s->pid()), 0);
  EXPECT_FALSE(std::filesystem::exists(home() / "no-pulse"));
  // Polled, since the thread may outlive the answer for a moment.
  EXPECT_TRUE(eventually([&] { return voice_threads(s->pid()) == 0; }));
}

TEST_F(VoiceInvokeIntegration, ACancelEndsTheStreamAndTheThread) {
  auto pulse = PulseAudioServer::start({"s16le", 16000, 1});
  ASSERT_TRUE(pulse) << pulse.error();
  auto s = start_with((*pulse)->server());
  ASSERT_TRUE(sign_in(*s));
  EXPECT_EQ(s->resolve("ai_voice_start", start_args()).dump(), R"({"ok":true,"data":null})");
  // Checked without waiting: once the start has answered ok, the stream and its thread must
  // already exist.
  EXPECT_EQ((*pulse)->source_outputs(), 1u);
  EXPECT_EQ(voice_threads(s->pid()), 1);
  // One dictation at a time, whatever the id.
  EXPECT_EQ(s->resolve("ai_voice_start", Value{{"id", "9f0e1d2c-3b4a-4968-8776-655443322110"},
                                               {"reviews", Value::array({"r"})}})["error"]["code"],
            "VOICE_UNAVAILABLE");
  // Another written form of the same id.
  EXPECT_EQ(
      s->resolve("ai_voice_cancel", Value{{"id", "{3D5C8F0E-2B6A-4E71-9C4D-8A1F0B2E7C63}"}}).dump(),
      R"({"ok":true,"data":null})");
  EXPECT_TRUE(eventually([&] { return (*pulse)->source_outputs() == 0u; }));
  EXPECT_TRUE(eventually([&] { return voice_threads(s->pid()) == 0; }));
  // The slot is free again after the cancel, and the same id may be used a second time.
  EXPECT_EQ(s->resolve("ai_voice_start", start_args()).dump(), R"({"ok":true,"data":null})");
  EXPECT_EQ(s->resolve("ai_voice_cancel", Value{{"id", kId}}).dump(), R"({"ok":true,"data":null})");
  EXPECT_TRUE(eventually([&] { return voice_threads(s->pid()) == 0; }));
}

TEST_F(VoiceInvokeIntegration, SigningOutDropsTheRecording) {
  // Another sample format, rate and channel count than in the cancel test; the start must succeed
  // with either.
  auto pulse = PulseAudioServer::start({"float32le", 48000, 2});
  ASSERT_TRUE(pulse) << pulse.error();
  auto s = start_with((*pulse)->server());
  ASSERT_TRUE(sign_in(*s));
  EXPECT_EQ(s->resolve("ai_voice_start", start_args()).dump(), R"({"ok":true,"data":null})");
  // No cancel is sent, so the end of the stream and the thread below can only come from the
  // sign-out.
  EXPECT_EQ(s->resolve("ai_logout", Value::object()).dump(), R"({"ok":true,"data":true})");
  EXPECT_TRUE(eventually([&] { return (*pulse)->source_outputs() == 0u; }));
  EXPECT_TRUE(eventually([&] { return voice_threads(s->pid()) == 0; }));
  // Signed out again: no new dictation.
  EXPECT_EQ(s->resolve("ai_voice_start", start_args())["error"]["code"], "AUTH_INVALID_TOKEN");
}

}  // namespace
}  // namespace kiv::testing
