// A long session in the real window, run on demand: a user's rounds through
// the mail road and the AI features, repeated until the time is up, looking
// for a death of the window, a sanitizer report or a hang. Each round: one
// of the add-account dialog's mistakes, Sync Now, a message read, its thread
// summary and translation, a search, a reply written and rewritten by the
// AI in plain and in rich text (every fourth with a 20 MiB attachment) and
// sent, an assistant turn with a mailbox search and a draft card, eight
// account checks held in flight and answered late out of order (across a
// page reload every other round), and an idle pause past WebKit's release
// of its script context.
//
//   xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" dbus-run-session --
//     build/release/bench/window-soak/window-soak [--minutes N]
//
// KIV_E2E_MAIL_BIN names the kiv-mail to drive (the sanitizer tree's
// build/test/app/kiv-mail, say); the optimised tree's is the default.
// Prints a line per round and a summary; exits 1 on a death, a sanitizer
// report or a hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json_value.h"
#include "tests/e2e/support/first_session_suite.h"
#include "tests/e2e/support/page_helpers.h"

namespace kiv::e2e::soak {
namespace {

using json::Value;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int g_minutes = 30;

struct Tally {
  int passed = 0;
  int failed = 0;
  std::string last_failure;
};

class WindowSoak : public FirstSessionSuite {
 protected:
  WindowSoak() : FirstSessionSuite("kiv-window-soak", KIV_E2E_OUT) {}

  void SetUp() override {
    WindowSuite::SetUp();
    if (HasFatalFailure()) return;
    start_first_session_peers(std::chrono::seconds(60 * (g_minutes + 30)));
  }

  void TearDown() override {
    close_window();
    stop_first_session_peers();
    WindowSuite::TearDown();
  }

  // Runs one step; a step that fails is counted and the round goes on,
  // unless the window is gone.
  bool step(const std::string& name, const std::function<::testing::AssertionResult()>& body) {
    const auto started = Clock::now();
    ::testing::AssertionResult result = body();
    Tally& tally = tallies_[name];
    if (result) {
      ++tally.passed;
    } else {
      ++tally.failed;
      tally.last_failure = result.message();
      std::cout << "  step " << name << " failed after "
                << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count()
                << " s: " << tally.last_failure.substr(0, 400) << "\n";
      screenshot("failed-" + name);
      // A user closes what the failed step left open.
      escape();
      escape();
    }
    if (auto end = window_verdict()) {
      ending_ = "after " + name + ": " + *end;
      return false;
    }
    return true;
  }

  std::map<std::string, Tally> tallies_;
  std::string ending_;
};

TEST_F(WindowSoak, Session) {
  const auto started = Clock::now();
  const auto until = started + std::chrono::minutes(g_minutes);
  ASSERT_TRUE(open_first_session(mail_binary(KIV_MAIL_BIN)));
  ASSERT_TRUE(open_first_account_form());
  ASSERT_TRUE(add_the_real_account());
  ASSERT_TRUE(set_up_own_key_model());

  std::mt19937 random(20261228);
  int round = 0;
  constexpr int kMaxRounds = 1000;
  for (; round < kMaxRounds && Clock::now() < until && ending_.empty(); ++round) {
    const auto round_started = Clock::now();
    const auto mistake = static_cast<Mistake>(round % kMistakes);
    // Each step runs only while the window lives.
    (void)(step("account-mistake", [&] { return try_mistake_in_new_dialog(mistake); }) &&
           step("sync-now", [&] { return sync_now(); }) &&
           step("read", [&] { return read_message(round); }) &&
           step("thread-summary", [&] { return thread_summary(); }) &&
           step("translate", [&] { return translate(); }) &&
           step("search", [&] { return search(round); }) &&
           step("read-again", [&] { return read_message(round + 1); }) &&
           step("reply-rewritten",
                [&] {
                  return reply_rewritten("Friday works, round " + std::to_string(round),
                                         round % 4 == 0);
                }) &&
           step("assistant-draft",
                [&] { return assistant_draft("Reply to Ann, round " + std::to_string(round)); }) &&
           step("held-checks", [&] { return held_checks(round % 2 == 1, random); }) &&
           step("idle", [&] {
             // The pause is the user's, not a wait for a condition.
             std::this_thread::sleep_for(12s);
             return ::testing::AssertionSuccess();
           }));
    std::cout
        << "round " << round + 1 << " ended after "
        << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - round_started).count()
        << " s, "
        << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count()
        << " s in" << std::endl;
  }
  const auto ran = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started);
  // Quitting runs the sanitizers' last checks (leaks) in the program.
  close_window();
  const std::string text = window_log();
  bool reported = false;
  for (const char* report : {"runtime error:", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer"})
    reported = reported || text.find(report) != std::string::npos;
  if (reported && ending_.empty()) ending_ = "sanitizer report at the end";

  std::cout << "\nsoak: " << round << " rounds in " << ran.count() << " s ("
            << mail_binary(KIV_MAIL_BIN) << ")\n";
  for (const auto& [name, tally] : tallies_) {
    std::cout << "  " << name << ": " << tally.passed << " passed, " << tally.failed << " failed"
              << (tally.failed ? " (last: " + tally.last_failure.substr(0, 200) + ")" : "") << "\n";
  }
  const auto received = servers_->smtp.received();
  std::cout << "  model requests: " << provider_->requests().size()
            << ", mails received: " << (received ? received->size() : 0) << "\n";
  std::cout << "  verdict: "
            << (ending_.empty() ? "no death, no sanitizer report, no hang" : ending_) << std::endl;
  if (!ending_.empty()) {
    const std::size_t from = text.size() > 20000 ? text.size() - 20000 : 0;
    std::cout << "--- the end of driver.log ---\n" << text.substr(from) << "\n";
  }
  EXPECT_TRUE(ending_.empty()) << ending_;
}

}  // namespace
}  // namespace kiv::e2e::soak

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--minutes") kiv::e2e::soak::g_minutes = std::atoi(argv[i + 1]);
  }
  kiv::e2e::soak::g_minutes = std::clamp(kiv::e2e::soak::g_minutes, 1, 600);
  return RUN_ALL_TESTS();
}
