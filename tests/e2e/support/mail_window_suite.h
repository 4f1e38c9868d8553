// A window suite whose program reads one seeded inbox and talks to the
// account service: Dovecot and aiosmtpd for one user with one message in
// its inbox, the CA bundle the program trusts them through, and the account
// fake (which also serves the mail center).
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tests/e2e/support/window_suite.h"
#include "tests/support/servers/mail_center_fake.h"
#include "tests/support/servers/mail_servers.h"

namespace kiv::e2e {

class MailWindowSuite : public WindowSuite {
 protected:
  using WindowSuite::WindowSuite;

  // Call from SetUp after WindowSuite::SetUp.
  ::testing::AssertionResult start_mail_peers(const testing::MailUser& user,
                                              const std::string& inbox_message);
  // Call from TearDown once the window is closed.
  void stop_mail_peers();

  std::unique_ptr<testing::MailServers> servers_;
  std::optional<testing::MailCenterFake> center_;
  std::filesystem::path bundle_;
};

}  // namespace kiv::e2e
