#include "tests/e2e/support/mail_window_suite.h"

#include <utility>

namespace kiv::e2e {

::testing::AssertionResult MailWindowSuite::start_mail_peers(const testing::MailUser& user,
                                                             const std::string& inbox_message) {
  auto servers = testing::start_mail_servers({user});
  if (!servers) return ::testing::AssertionFailure() << servers.error();
  servers_ = std::move(*servers);
  bundle_ = write_ca_bundle(servers_->ca.ca_file);
  auto appended = servers_->imap.append(
      user.name, "INBOX",
      testing::SeedMessage{.bytes = inbox_message, .flags = {}, .internal_date = {}});
  if (!appended) return ::testing::AssertionFailure() << appended.error();
  auto center = testing::MailCenterFake::start();
  if (!center) return ::testing::AssertionFailure() << center.error();
  center_.emplace(std::move(*center));
  return ::testing::AssertionSuccess();
}

void MailWindowSuite::stop_mail_peers() {
  center_.reset();
  servers_.reset();
}

}  // namespace kiv::e2e
