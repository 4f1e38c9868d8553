// Dovecot and aiosmtpd started together, both presenting certificates of one
// test CA: what suites that both receive and send mail start once.
//
//   static void SetUpTestSuite() {
//     auto started = kiv::testing::start_mail_servers({{"alice@example.test", "alice-secret"}});
//     ASSERT_TRUE(started) << started.error();
//     servers_ = std::move(*started);   // std::unique_ptr<MailServers>
//   }
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/servers/dovecot_server.h"
#include "tests/support/servers/smtp_server.h"
#include "tests/support/servers/test_ca.h"

namespace kiv::testing {

struct MailServersOptions {
  std::string_view ca_prefix = "kiv-mail-ca";
  std::string_view subject_alt_names = kLocalhostNames;
  // The SMTP server's users when they differ from the IMAP server's.
  std::optional<std::vector<MailUser>> smtp_users;
  bool special_use_mailboxes = true;
  std::chrono::seconds lifetime{900};
  // Recipients the SMTP server refuses with 550.
  std::vector<std::string> reject_recipients;
};

// Members in this order: the servers stop before the CA's files go.
struct MailServers {
  OwnedTestCa ca;
  DovecotServer imap;
  SmtpServer smtp;
};

std::expected<std::unique_ptr<MailServers>, std::string> start_mail_servers(
    std::vector<MailUser> users, MailServersOptions options = {});

}  // namespace kiv::testing
