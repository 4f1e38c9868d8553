// A window suite whose program reads a seeded inbox: Dovecot and aiosmtpd
// for one user with the suite's messages in its inbox, the CA bundle the
// program trusts them through, and (for suites that talk to the account
// service) the account fake, which also serves the mail center; the window
// opened on them with the user's account added and its first rows shown.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/support/window_suite.h"
#include "tests/support/servers/mail_servers.h"

namespace kiv::e2e {

// A plain-text message as the suites seed their inboxes with: From, To,
// Subject and Date, any further `headers` (whole lines), then the MIME
// header lines and `body` as it stands after the blank line.
struct TextMail {
  std::string from = "Ann Lee <ann@partner.test>";
  std::string to;
  std::string subject;
  std::string date = "Tue, 01 Dec 2026 12:00:00 +0000";
  std::vector<std::string> headers = {};
  std::string body;
};
std::string text_mail(const TextMail& mail);

class MailWindowSuite : public WindowSuite {
 protected:
  using WindowSuite::WindowSuite;

  // From start_peers (or SetUp after WindowSuite::SetUp): the servers with
  // `inbox` in the user's INBOX, in that order.
  ::testing::AssertionResult start_mail_servers(const testing::MailUser& user,
                                                const std::vector<std::string>& inbox);
  // The servers with one message, and the account fake.
  ::testing::AssertionResult start_mail_peers(const testing::MailUser& user,
                                              const std::string& inbox_message);
  // Where their order matters, once the window is closed.
  void stop_mail_peers();
  void stop_peers() override { stop_mail_peers(); }

  // The window on the seeded servers (and the account fake when it runs),
  // with `extra` entries in its environment.
  ::testing::AssertionResult open_mail_window(const std::string& binary,
                                              const std::vector<std::string>& extra = {});
  // The user's IMAP account added from the onboarding card as
  // `display_name`; done once the wizard has closed.
  ::testing::AssertionResult add_mail_account(const std::string& display_name);
  FirstAccount mail_account(const std::string& display_name) const;
  // The window opened (as open_mail_window), the account added as
  // `display_name` and synced: done once the list shows a row for each of
  // `rows`.
  ::testing::AssertionResult open_mailbox(const std::string& binary,
                                          const std::string& display_name,
                                          const std::vector<std::string>& rows,
                                          const std::vector<std::string>& extra = {});

  std::unique_ptr<testing::MailServers> servers_;
  std::filesystem::path bundle_;

 private:
  testing::MailUser user_;
};

}  // namespace kiv::e2e
