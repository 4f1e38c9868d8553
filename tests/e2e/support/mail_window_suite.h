// A window suite whose program reads a seeded inbox: Dovecot and aiosmtpd
// for one user with the suite's messages in its inbox, the CA bundle the
// program trusts them through, and (for suites that talk to the account
// service) the account fake, which also serves the mail center.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/support/window_suite.h"
#include "tests/support/servers/mail_center_fake.h"
#include "tests/support/servers/mail_servers.h"

namespace kiv::e2e {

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

  std::unique_ptr<testing::MailServers> servers_;
  std::optional<testing::MailCenterFake> center_;
  std::filesystem::path bundle_;

 private:
  testing::MailUser user_;
};

}  // namespace kiv::e2e
