// A real SMTP server for integration tests: aiosmtpd on Debian's python3,
// with STARTTLS on host():plain_port(), implicit TLS on host():tls_port(),
// AUTH PLAIN/LOGIN against the configured users, and a record of every
// message it accepted that the test reads back.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/servers/child_process.h"
#include "tests/support/servers/server_common.h"
#include "tests/support/servers/temp_dir.h"
#include "tests/support/servers/test_ca.h"

namespace kiv::testing {

struct SmtpOptions {
  std::vector<MailUser> users = {{"alice@example.test", "alice-secret"}};
  // Offer 8BITMIME and SMTPUTF8; when false neither is offered and
  // BODY=8BITMIME / SMTPUTF8 are refused.
  bool eight_bit = true;
  // AUTH only after STARTTLS on the plain port (aiosmtpd's default).
  bool auth_require_tls = true;
  // Recipients refused with 550.
  std::vector<std::string> reject_recipients;
  // Record each message, then close the connection without the final
  // reply to its data: the client cannot know whether it was delivered.
  bool close_after_data = false;
  std::string hostname = "localhost";
  std::optional<TestCa> ca;  // share a CA made elsewhere; default: its own
  std::chrono::seconds lifetime{900};
};

struct ReceivedMessage {
  std::string helo;
  std::string mail_from;
  std::vector<std::string> mail_options;  // upper-cased, e.g. "BODY=8BITMIME"
  std::vector<std::string> rcpt_to;
  std::string auth_user;  // empty when the session did not authenticate
  bool tls = false;
  std::string data;  // the message as received (dot-unstuffed, CRLF)
};

class SmtpServer {
 public:
  static std::expected<SmtpServer, std::string> start(SmtpOptions options = {});

  SmtpServer(SmtpServer&&) = default;
  SmtpServer& operator=(SmtpServer&&) = delete;

  const std::string& host() const { return host_; }
  uint16_t plain_port() const { return plain_port_; }
  uint16_t tls_port() const { return tls_port_; }
  const std::vector<MailUser>& users() const { return options_.users; }
  const MailUser& user(size_t index = 0) const { return options_.users.at(index); }
  const std::filesystem::path& ca_file() const { return ca_.ca_file; }
  const TestCa& ca() const { return ca_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::string log() const;
  // Stops the server process; its directory (and so what it recorded) stays
  // until the object goes, for tests of a client whose servers went away.
  void stop();

  // Every message accepted so far, in order.
  std::expected<std::vector<ReceivedMessage>, std::string> received() const;
  // Waits (bounded) until at least `count` messages have arrived.
  std::expected<std::vector<ReceivedMessage>, std::string> wait_for_messages(
      size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

 private:
  SmtpServer(TempDir dir, SmtpOptions options)
      : dir_(std::move(dir)), options_(std::move(options)) {}
  std::expected<void, std::string> launch();

  TempDir dir_;  // declared first: removed after the process below has stopped
  SmtpOptions options_;
  TestCa ca_;
  std::string host_ = "127.0.0.1";
  uint16_t plain_port_ = 0;
  uint16_t tls_port_ = 0;
  std::optional<ChildProcess> process_;
};

}  // namespace kiv::testing
