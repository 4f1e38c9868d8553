// A newcomer's first session in the real window, on the roads where the
// window once died: the add-account dialog's usual mistakes (a wrong
// password, a port where nothing listens, the plain port with SSL chosen, a
// port that accepts and never answers, a host that does not exist), then
// the real account and Sync Now; the AI features, ending with a rewrite
// adopted in rich text and the window left idle past WebKit's release of
// its script context; and commands answered late, across page reloads, in
// a filled mailbox. The window must live through all of it, and the
// sanitizer tree must report nothing. kiv-mail runs under WebDriver; run by
// CTest under xvfb-run and dbus-run-session.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "base/json_value.h"
#include "tests/e2e/support/first_session_suite.h"
#include "tests/e2e/support/page_helpers.h"

namespace kiv::e2e::first_session {
namespace {

using json::Value;
using namespace std::chrono_literals;

class FirstSessionUi : public FirstSessionSuite {
 protected:
  FirstSessionUi() : FirstSessionSuite("kiv-first-session", KIV_E2E_OUT "/first-session") {}

  void start_peers() override { start_first_session_peers(900s); }
  void stop_peers() override { stop_first_session_peers(); }

  // The window with the real account's inbox filled.
  ::testing::AssertionResult with_the_real_account() {
    if (auto opened = open_first_session(mail_binary(KIV_MAIL_BIN)); !opened) return opened;
    if (auto form = open_first_account_form(); !form) return form;
    return add_the_real_account();
  }

  void expect_alive() {
    const auto verdict = window_verdict();
    EXPECT_FALSE(verdict) << *verdict << "\n" << window_log();
  }
};

TEST_F(FirstSessionUi, TheUsualMistakesThenTheRealAccountAndSyncNow) {
  ASSERT_TRUE(open_first_session(mail_binary(KIV_MAIL_BIN)));
  ASSERT_TRUE(open_first_account_form());
  const std::pair<const char*, Mistake> mistakes[] = {
      {"wrong-password", Mistake::WrongPassword},
      {"nothing-listens", Mistake::NothingListens},
      {"plain-port-with-ssl", Mistake::PlainPortWithSsl},
      {"silent-port", Mistake::SilentPort},
      {"no-such-host", Mistake::NoSuchHost},
  };
  for (const auto& [name, mistake] : mistakes) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(shows_mistake(mistake));
    screenshot(std::string("mistake-") + name);
  }
  ASSERT_TRUE(add_the_real_account());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(sync_now());
  }
  screenshot("mistakes-then-synced");
  expect_alive();
}

TEST_F(FirstSessionUi, TheAiRoadEndingWithARewriteAdoptedInRichTextThenIdle) {
  ASSERT_TRUE(with_the_real_account());
  ASSERT_TRUE(set_up_own_key_model());
  ASSERT_TRUE(read_message(3));
  ASSERT_TRUE(thread_summary());
  ASSERT_TRUE(translate());
  ASSERT_TRUE(assistant_draft("Please reply to Ann about Friday"));
  ASSERT_TRUE(read_message(4));
  ASSERT_TRUE(reply_rewritten("Friday works for me.", false));
  screenshot("ai-road-sent");
  // The user leaves the window alone: past the ten idle seconds after which
  // WebKit lets go of the script context it reads messages into. The pause
  // is the case itself, not a wait for a condition.
  std::this_thread::sleep_for(15s);
  expect_alive();
  EXPECT_EQ(invoke("ping", Value::object()), (Value{{"ok", true}, {"data", "pong"}}));
}

TEST_F(FirstSessionUi, LateAnswersAcrossReloadsInAFilledMailbox) {
  ASSERT_TRUE(with_the_real_account());
  std::mt19937 random(81);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(held_checks(round % 2 == 1, random));
    expect_alive();
  }
  ASSERT_TRUE(sync_now());
  expect_alive();
}

}  // namespace
}  // namespace kiv::e2e::first_session
