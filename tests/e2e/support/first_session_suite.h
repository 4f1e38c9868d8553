// A newcomer's first session in the real window, as steps the window tests
// and the soak bench share: an inbox of a dozen messages on Dovecot and
// aiosmtpd, an own-key model fake (summaries, rewrites and translations get
// a short text; assistant turns search the mailbox, then draft a reply), a
// port that accepts and never answers and one where nothing listens, and
// the steps a user takes through them. Each step answers whether it came to
// its end; `window_verdict` tells a death, a sanitizer report or a hang.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/e2e/support/mail_window_suite.h"
#include "tests/support/servers/provider_fake.h"
#include "tests/support/servers/scripted_server.h"

namespace kiv::e2e {

class FirstSessionSuite : public MailWindowSuite {
 protected:
  static constexpr int kMessages = 12;
  static std::string subject_of(int n);

  // The add-account dialog's usual mistakes.
  enum class Mistake { WrongPassword, NothingListens, PlainPortWithSsl, SilentPort, NoSuchHost };
  static constexpr int kMistakes = 5;

  using MailWindowSuite::MailWindowSuite;

  // Call from SetUp after WindowSuite::SetUp; `lifetime` bounds the peers.
  void start_first_session_peers(std::chrono::seconds lifetime);
  void stop_first_session_peers();

  FirstAccount real_account() const;
  // The window on the empty store (no account service: an optimised build
  // takes none on loopback).
  ::testing::AssertionResult open_first_session(const std::string& binary);
  // From the onboarding card to the real account's filled inbox.
  ::testing::AssertionResult add_the_real_account();
  // The model fake as the own-key provider of the assistant and the
  // summarizer; the message the model drafts replies to.
  ::testing::AssertionResult set_up_own_key_model();

  // In the open add-account form: `mistake` typed and tried, until the
  // dialog says what went wrong with Test & save usable again.
  ::testing::AssertionResult shows_mistake(Mistake mistake);
  // The same from the sidebar's "添加账户" once an account exists; the
  // dialog closed after.
  ::testing::AssertionResult try_mistake_in_new_dialog(Mistake mistake);
  ::testing::AssertionResult sync_now();
  // Opens the inbox message `n` (modulo kMessages) in the reader.
  ::testing::AssertionResult read_message(int n);
  // Presses the control `testid` and waits for one of `outcomes` (testids).
  ::testing::AssertionResult run_card(const std::string& testid,
                                      const std::vector<std::string>& outcomes);
  ::testing::AssertionResult thread_summary();
  ::testing::AssertionResult translate();
  ::testing::AssertionResult search(int n);
  // Replies to the open message, the body rewritten by the AI and adopted in
  // plain text and then in rich text; `large` drops a 20 MiB file on it
  // first. Sent, and received by the SMTP server.
  ::testing::AssertionResult reply_rewritten(const std::string& text, bool large);
  // An assistant turn: a mailbox search, a draft card, the draft discarded.
  ::testing::AssertionResult assistant_draft(const std::string& question);
  // Eight account checks held in flight and answered one by one in a
  // shuffled order; with `reload` the page is replaced while they wait.
  ::testing::AssertionResult held_checks(bool reload, std::mt19937& random);
  // Escape, as a user closes what is open.
  void escape();

  // A death of the window, a sanitizer report in its log, or a page that no
  // longer answers; nothing while the window is well.
  std::optional<std::string> window_verdict();
  std::string window_log();

  std::shared_ptr<std::string> drafted_message_ = std::make_shared<std::string>();
  std::unique_ptr<testing::ScriptedServer> silent_;
  std::uint16_t closed_port_ = 0;

 private:
  ::testing::AssertionResult scroll_and_press(const std::string& name, const std::string& scope);
  ::testing::AssertionResult rewrite_and_adopt(const std::string& op);
};

}  // namespace kiv::e2e
