// The SMTP side of the account check against scripted peers: a peer that
// never answers runs into the time limit, refused NOOPs are network errors,
// and a healthy exchange ends with QUIT.
#include <gtest/gtest.h>

#include <atomic>

#include "app/commands/accounts.h"
#include "mail-smtp/system_network.h"
#include "tests/support/servers/scripted_server.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::app {
namespace {

using namespace std::chrono_literals;
using kiv::testing::ScriptedConnection;
using kiv::testing::ScriptedServer;

class AccountCheckSmtp : public ::testing::Test {
 protected:
  // One CA serves the whole suite: the TLS peers are set up from it, and `check` trusts it through
  // its file.
  static void SetUpTestSuite() {
    auto ca = kiv::testing::OwnedTestCa::create("kiv-account-check");
    ASSERT_TRUE(ca) << ca.error();
    ca_ = new kiv::testing::OwnedTestCa(std::move(*ca));
  }
  static void TearDownTestSuite() { delete ca_; }

  // Greets, answers EHLO and AUTH over implicit TLS, then `tail` answers.
  std::unique_ptr<ScriptedServer> authenticated(std::function<void(ScriptedConnection&)> tail) {
    auto s = kiv::testing::start_authenticated_smtp_peer(*ca_, std::move(tail));
    EXPECT_TRUE(s) << s.error();
    return std::move(*s);
  }

  // Fills in just the email and the SMTP fields and builds a new network for each call. The 20 s
  // default is meant for tests that do not care about the limit.
  std::expected<void, mail::MailError> check(const ScriptedServer& s, mail::TlsMode tls,
                                             std::chrono::milliseconds limit = 20'000ms) {
    mail::AccountConfig a;
    a.email = "alice@example.test";
    a.smtpHost = "127.0.0.1";
    a.smtpPort = s.port();
    a.smtpTls = tls;
    smtp::SystemNetworkOptions options;
    options.ca_file = ca_->ca_file;
    smtp::SystemSmtpNetwork network(std::move(options));
    return check_smtp_connection(a, "pw", network, limit);
  }

  static kiv::testing::OwnedTestCa* ca_;
};

kiv::testing::OwnedTestCa* AccountCheckSmtp::ca_ = nullptr;

TEST_F(AccountCheckSmtp, SilentPeerRunsIntoTheLimit) {
  // The peer reads but sends no greeting, which leaves the client waiting until its own limit ends
  // the check.
  auto s = ScriptedServer::start([](ScriptedConnection& c) { (void)c.read_some(); });
  ASSERT_TRUE(s);
  auto started = smtp::Clock::now();
  auto result = check(**s, mail::TlsMode::startTls, 800ms);
  auto took = smtp::Clock::now() - started;
  ASSERT_FALSE(result);
  // This is a network error like the refused NOOP below, yet it maps to TIMEOUT and that one to
  // NETWORK. They differ in their text, so rewording it can change the code the caller sees.
  EXPECT_EQ(result.error(), mail::MailError::network("SMTP authentication timeout"));
  EXPECT_EQ(map_mail_error(result.error()).code, "TIMEOUT");
  // The lower bound leaves 100 ms of slack under the 800 ms limit; the upper one lies well below
  // the 20 s default, which shows that the limit passed in was used.
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 5s);
}

TEST_F(AccountCheckSmtp, NoopRefusalsAreNetworkErrors) {
  for (const char* reply : {"554 no\r\n", "421 later\r\n"}) {
    // Set by the peer's script and read by the test, hence atomic. The script sets it before it
    // sends 221, so it is already set once the client has that reply.
    std::atomic<bool> quit{false};
    auto s = authenticated([&quit, reply](ScriptedConnection& c) {
      auto noop = c.read_line();
      // Another first command ends the script with the flag still false.
      if (!noop || *noop != "NOOP") return;
      (void)c.send(reply);
      auto last = c.read_line();
      quit = last && *last == "QUIT";
      (void)c.send("221 bye\r\n");
    });
    auto result = check(*s, mail::TlsMode::ssl);
    ASSERT_FALSE(result) << reply;
    EXPECT_EQ(result.error(), mail::MailError::network("SMTP NOOP failed"));
    EXPECT_EQ(map_mail_error(result.error()).code, "NETWORK");
    EXPECT_TRUE(quit.load()) << reply;
  }
}

TEST_F(AccountCheckSmtp, HealthyExchangeEndsWithQuit) {
  std::atomic<bool> quit{false};
  auto s = authenticated([&quit](ScriptedConnection& c) {
    (void)c.read_line();
    (void)c.send("250 ok\r\n");
    auto last = c.read_line();
    quit = last && *last == "QUIT";
    (void)c.send("221 bye\r\n");
  });
  auto result = check(*s, mail::TlsMode::ssl);
  EXPECT_TRUE(result) << mail::format_mail_error(result.error());
  EXPECT_TRUE(quit.load());
}

TEST_F(AccountCheckSmtp, RefusedLoginIsAnAuthenticationError) {
  // `authenticated` cannot serve here because its script accepts the login, so the exchange is
  // written out: greeting, EHLO reply, then 535 to AUTH.
  auto s = ScriptedServer::start(
      [](ScriptedConnection& c) {
        (void)c.send("220 scripted ESMTP\r\n");
        (void)c.read_line();
        (void)c.send("250-scripted\r\n250 AUTH PLAIN\r\n");
        (void)c.read_line();
        (void)c.send("535 5.7.8 nope\r\n");
        (void)c.read_line();
      },
      kiv::testing::tls_server_options(*ca_));
  ASSERT_TRUE(s);
  auto result = check(**s, mail::TlsMode::ssl);
  ASSERT_FALSE(result);
  EXPECT_EQ(map_mail_error(result.error()).code, "AUTH_FAILED");
}

}  // namespace
}  // namespace kiv::app
