// A real Dovecot IMAP server for integration tests, from a generated
// configuration in its own temporary directory. Three listeners:
//   - host():plain_port()          plain, offers STARTTLS
//   - host():tls_port()            implicit TLS
//   - plain_only_host():plain_only_port()  plain, no STARTTLS (refusal tests)
// Users come from a passwd-file, mail is Maildir owned by the dovecot user.
// Needs root (Dovecot's master drops privileges itself).
//
// One server per suite:
//   static void SetUpTestSuite() {
//     auto started = kiv::testing::DovecotServer::start();
//     ASSERT_TRUE(started) << started.error();
//     server_.emplace(std::move(*started));   // std::optional<DovecotServer>
//   }
//   static void TearDownTestSuite() { server_.reset(); }
// To trust one CA in several servers: make_test_ca(dir) once and pass it as
// `options.ca` (the directory must outlive the servers).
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

struct DovecotOptions {
  std::vector<MailUser> users = {{"alice@example.test", "alice-secret"},
                                 {"bob@example.test", "bob-secret"}};
  // Capabilities to take out of Dovecot's own list (for example "MOVE").
  std::vector<std::string> drop_capabilities;
  // Drafts, Sent, Trash, Junk and Archive with their special-use flags,
  // created and subscribed at first login.
  bool special_use_mailboxes = true;
  // When set, XOAUTH2 logins are checked by Dovecot's oauth2 passdb, which
  // posts the token to this introspection URL; passwords still work.
  std::string oauth2_introspection_url;
  // Lines appended to the generated dovecot.conf as they are.
  std::string extra_config;
  // A CA made elsewhere (to share one trust anchor between servers); by
  // default the server makes its own.
  std::optional<TestCa> ca;
  std::chrono::seconds lifetime{900};
};

// One message to put into a mailbox.
struct SeedMessage {
  std::string bytes;               // the whole RFC 5322 message, CRLF line ends
  std::vector<std::string> flags;  // e.g. "\\Seen"
  std::string internal_date;       // IMAP date-time, e.g. "17-Jul-2024 09:30:00 +0000"; empty: now
};

class DovecotServer {
 public:
  static std::expected<DovecotServer, std::string> start(DovecotOptions options = {});

  DovecotServer(DovecotServer&&) = default;
  DovecotServer& operator=(DovecotServer&&) = delete;

  const std::string& host() const { return host_; }
  uint16_t plain_port() const { return plain_port_; }
  uint16_t tls_port() const { return tls_port_; }
  const std::string& plain_only_host() const { return plain_only_host_; }
  uint16_t plain_only_port() const { return plain_only_port_; }
  const std::vector<MailUser>& users() const { return options_.users; }
  const MailUser& user(size_t index = 0) const { return options_.users.at(index); }
  const std::filesystem::path& ca_file() const { return ca_.ca_file; }
  const TestCa& ca() const { return ca_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path config_file() const { return dir_ / "dovecot.conf"; }
  // Dovecot's log so far (the end of it).
  std::string log() const;
  // Stops the server process; its directory (and so what it recorded) stays
  // until the object goes, for tests of a client whose servers went away.
  void stop();

  // Creates a mailbox (and its parents); an existing one is fine.
  std::expected<void, std::string> create_mailbox(const std::string& user,
                                                  const std::string& mailbox) const;
  // APPENDs the messages over IMAP (creating the mailbox) and returns their UIDs.
  std::expected<std::vector<uint32_t>, std::string> append(
      const std::string& user, const std::string& mailbox,
      const std::vector<SeedMessage>& messages) const;
  std::expected<uint32_t, std::string> append(const std::string& user, const std::string& mailbox,
                                              const SeedMessage& message) const;
  // Delivers the messages with `doveadm save`, the way a delivery agent
  // files mail (no IMAP client is involved), into an existing mailbox.
  std::expected<void, std::string> save(const std::string& user, const std::string& mailbox,
                                        const std::vector<std::string>& messages) const;
  // Runs `doveadm <args>` against this instance and returns its output.
  std::expected<std::string, std::string> doveadm(const std::vector<std::string>& args) const;

 private:
  DovecotServer(TempDir dir, DovecotOptions options)
      : dir_(std::move(dir)), options_(std::move(options)) {}
  std::expected<void, std::string> launch();
  std::expected<void, std::string> write_config() const;
  const MailUser* find_user(const std::string& name) const;

  TempDir dir_;  // declared first: removed after the process below has stopped
  DovecotOptions options_;
  TestCa ca_;
  std::string host_ = "127.0.0.1";
  std::string plain_only_host_ = "127.0.0.2";
  uint16_t plain_port_ = 0;
  uint16_t tls_port_ = 0;
  uint16_t plain_only_port_ = 0;
  std::optional<ChildProcess> process_;
};

// Dovecot 2.3's capability list after login, as it ships (LITERAL+ and
// NOTIFY are added by Dovecot itself).
extern const char* const kDovecotCapabilities;

// An IMAP quoted string.
std::string imap_quote(std::string_view text);

}  // namespace kiv::testing
