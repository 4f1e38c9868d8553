#include "tests/e2e/support/mail_window_suite.h"

#include <utility>

namespace kiv::e2e {

::testing::AssertionResult MailWindowSuite::start_mail_servers(
    const testing::MailUser& user, const std::vector<std::string>& inbox) {
  testing::MailServersOptions options;
  options.lifetime = window_lifetime_;
  auto servers = testing::start_mail_servers({user}, options);
  if (!servers) return ::testing::AssertionFailure() << servers.error();
  servers_ = std::move(*servers);
  user_ = user;
  bundle_ = write_ca_bundle(servers_->ca.ca_file);
  std::vector<testing::SeedMessage> seeds;
  for (const auto& bytes : inbox)
    seeds.push_back(testing::SeedMessage{.bytes = bytes, .flags = {}, .internal_date = {}});
  if (seeds.empty()) return ::testing::AssertionSuccess();
  auto appended = servers_->imap.append(user.name, "INBOX", seeds);
  if (!appended) return ::testing::AssertionFailure() << appended.error();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult MailWindowSuite::start_mail_peers(const testing::MailUser& user,
                                                             const std::string& inbox_message) {
  if (auto started = start_mail_servers(user, {inbox_message}); !started) return started;
  auto center = testing::MailCenterFake::start();
  if (!center) return ::testing::AssertionFailure() << center.error();
  center_.emplace(std::move(*center));
  return ::testing::AssertionSuccess();
}

void MailWindowSuite::stop_mail_peers() {
  center_.reset();
  servers_.reset();
}

::testing::AssertionResult MailWindowSuite::open_mail_window(
    const std::string& binary, const std::vector<std::string>& extra) {
  std::vector<std::string> env = {"SSL_CERT_FILE=" + bundle_.string()};
  if (center_) env.push_back("KIV_ACCOUNT_BASE_URL=" + center_->origin());
  env.insert(env.end(), extra.begin(), extra.end());
  return open(session_->env(true, env), binary);
}

WindowSuite::FirstAccount MailWindowSuite::mail_account(const std::string& display_name) const {
  return {display_name,
          user_.name,
          user_.password,
          servers_->imap.host(),
          servers_->imap.tls_port(),
          servers_->smtp.host(),
          servers_->smtp.tls_port()};
}

::testing::AssertionResult MailWindowSuite::add_mail_account(const std::string& display_name) {
  return add_first_imap_account(mail_account(display_name));
}

}  // namespace kiv::e2e
