// A real SMTP server for integration tests: aiosmtpd on Debian's python3,
// with STARTTLS on host():plain_port(), implicit TLS on host():tls_port(),
// AUTH PLAIN/LOGIN against the configured users, and a record of every
// message it accepted that the test reads back. A fault (drop, stall, a 4xx
// or 5xx reply at one step of the session) can be set at start and changed
// between two runs of a client through the control file, also by another
// process.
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

// What the server does instead at one step of every session. Steps in
// session order; `dot` is after the final dot of the body, `accepted` after
// the 250 that answers it (the message is kept).
struct SmtpFault {
  enum class Step {
    connect,
    greeting,
    ehlo,
    starttls,
    auth,
    mail,
    rcpt,
    data,
    body,
    dot,
    accepted
  };
  enum class Action {
    drop,       // the connection closes there (at connect: connections refused)
    stall,      // the server holds still for `stall`, then goes on as usual
    temporary,  // a 4xx reply
    permanent,  // a 5xx reply
  };
  Step step = Step::connect;
  Action action = Action::drop;
  std::chrono::milliseconds stall{1500};
};

// The names the control file uses: "connect" .. "accepted"; "drop",
// "stall", "temporary", "permanent".
std::string_view smtp_fault_step_name(SmtpFault::Step step);
std::string_view smtp_fault_action_name(SmtpFault::Action action);
inline constexpr SmtpFault::Step kSmtpFaultSteps[] = {
    SmtpFault::Step::connect,  SmtpFault::Step::greeting, SmtpFault::Step::ehlo,
    SmtpFault::Step::starttls, SmtpFault::Step::auth,     SmtpFault::Step::mail,
    SmtpFault::Step::rcpt,     SmtpFault::Step::data,     SmtpFault::Step::body,
    SmtpFault::Step::dot,      SmtpFault::Step::accepted};
inline constexpr SmtpFault::Action kSmtpFaultActions[] = {
    SmtpFault::Action::drop, SmtpFault::Action::stall, SmtpFault::Action::temporary,
    SmtpFault::Action::permanent};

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
  // The same as the fault {dot, drop}.
  bool close_after_data = false;
  // The fault in force from the start.
  std::optional<SmtpFault> fault;
  // Run at each connection before the greeting; its standard output is kept
  // (`probes()`): what the world looked like when the client connected.
  std::vector<std::string> connect_probe;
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

  // The file another process may rewrite (`write_fault_control` with
  // {"fault": null | {"step", "action", "stallMs"}}) to change the fault.
  std::filesystem::path control_file() const { return dir_.path() / "control.json"; }
  // Sets the fault of the connections opened from now on (none: no fault)
  // and waits (bounded) until the server took it.
  std::expected<void, std::string> set_fault(std::optional<SmtpFault> fault) const;

  // The connect probe's outputs so far (in no particular order).
  std::expected<std::vector<std::string>, std::string> probes() const;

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
