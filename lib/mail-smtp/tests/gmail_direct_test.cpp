/*
 * Exercises the direct Gmail SMTP route on loopback: address lookup, connection attempts in order,
 * then TLS. A FakeConnector takes the place of the TCP connect step; each test scripts a behaviour
 * per address, passes connector() to the code under test and then reads tried to see which
 * addresses were attempted and in what order. The first test drives connect_gmail_addresses alone
 * with short limits, while the integration tests go through SystemSmtpNetwork, with an HttpsFake
 * answering the lookup.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <mutex>
#include <thread>

#include "mail-smtp/connection.h"
#include "mail-smtp/system_network.h"
#include "mail-smtp/tests/https_fake.h"
#include "platform/tcp_stream.h"
#include "tests/support/servers/scripted_server.h"

namespace kiv::smtp {
namespace {

// A connector that plays each address's part: "ok" connects to a loopback
// listener, "refuse" fails at once, "hang" waits out its deadline.
struct FakeConnector {
  // Keyed by the IPv4 address as a number with the first octet highest. An address with no entry
  // falls through to the refusal at the end of connector().
  std::map<std::uint32_t, std::string> behaviour;
  std::uint16_t loopback_port = 0;
  std::vector<std::uint32_t> tried;
  std::mutex mu;

  // The returned callable captures this, so the FakeConnector must outlive its use. The port
  // argument is ignored: "ok" connects to loopback_port whatever port the caller asked for.
  AddressConnector connector() {
    return [this](std::uint32_t address, std::uint16_t,
                  Deadline deadline) -> std::expected<platform::TcpStream, platform::IoError> {
      std::string what;
      {
        // The lock covers only the log and the lookup; the behaviour is copied out so that the
        // sleep or the connect below runs without holding mu.
        std::lock_guard lock(mu);
        tried.push_back(address);
        what = behaviour[address];
      }
      if (what == "ok") return platform::connect_with_timeout("127.0.0.1", loopback_port);
      if (what == "hang") {
        // Sleeps up to the deadline it was given, so the caller's own limits decide how long a
        // hang lasts.
        std::this_thread::sleep_until(deadline);
        return std::unexpected(platform::IoError::timed_out("connection timed out"));
      }
      return std::unexpected(platform::IoError::from_errno(ECONNREFUSED));
    };
  }
};

GmailDirectOptions limits(int attempt_ms, int total_ms) {
  GmailDirectOptions o;
  o.attempt_limit = std::chrono::milliseconds(attempt_ms);
  o.total_limit = std::chrono::milliseconds(total_ms);
  return o;
}

TEST(GmailDirectConnect, AttemptsInOrderWithPerAttemptAndTotalLimits) {
  auto listener = kiv::testing::ScriptedServer::start([](kiv::testing::ScriptedConnection&) {});
  ASSERT_TRUE(listener);
  {
    FakeConnector f;
    f.loopback_port = (*listener)->port();
    // Address 1 uses up its 150 ms, address 2 connects, and address 3 must stay untouched although
    // it would connect too.
    f.behaviour = {{1, "hang"}, {2, "ok"}, {3, "ok"}};
    auto tcp = connect_gmail_addresses({1, 2, 3}, 465, limits(150, 2000), f.connector());
    EXPECT_TRUE(tcp);
    EXPECT_EQ(f.tried, (std::vector<std::uint32_t>{1, 2}));  // abandoned, then the next
  }
  {
    FakeConnector f;
    f.behaviour = {{1, "refuse"}, {2, "hang"}, {3, "refuse"}};
    // One attempt timed out, but only about 100 of the 2000 ms are gone, so the general failure is
    // expected here and not the timeout message.
    EXPECT_EQ(connect_gmail_addresses({1, 2, 3}, 465, limits(100, 2000), f.connector()).error(),
              MailError::network("Gmail SMTP direct connection failed"));
    EXPECT_EQ(f.tried.size(), 3u);
  }
  {
    // The total limit runs out during the fourth attempt.
    FakeConnector f;
    // Three hangs of 100 ms end at about 300 ms, leaving the fourth some 50 ms of the 350. Address
    // 5 would connect, so reaching it would turn the expected error into a success.
    f.behaviour = {{1, "hang"}, {2, "hang"}, {3, "hang"}, {4, "hang"}, {5, "ok"}};
    EXPECT_EQ(
        connect_gmail_addresses({1, 2, 3, 4, 5}, 465, limits(100, 350), f.connector()).error(),
        MailError::network("Gmail SMTP direct connection timeout"));
    EXPECT_EQ(f.tried.size(), 4u);
    // The error is built with network(), yet must be classed as Timeout, so the wording of the
    // message matters to the classifier.
    EXPECT_EQ(mail::classify_mail_error(MailError::network("Gmail SMTP direct connection timeout")),
              mail::MailErrorClass::Timeout);
  }
}

// The whole route: resolver answer, ascending attempts, and TLS still
// checked against Gmail's host name rather than the address connected to.
TEST(GmailDirectRouteIntegration, ResolvesConnectsAndVerifiesTheGmailName) {
  testing::HttpsFake doh;
  doh.server().Get("/resolve", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"Status":0,"TC":false,"Answer":[)"
                    R"({"name":"smtp.gmail.com.","type":5,"data":"gmail-smtp-msa.l.google.com."},)"
                    R"({"name":"smtp.gmail.com.","type":1,"data":"100.64.0.9"},)"
                    R"({"name":"smtp.gmail.com.","type":1,"data":"100.64.0.1"},)"
                    R"({"name":"smtp.gmail.com.","type":1,"data":"100.64.0.9"}]})",
                    "application/dns-json");
  });
  doh.start();
  auto ca = kiv::testing::OwnedTestCa::create("kiv-gmail-ca");
  ASSERT_TRUE(ca) << ca.error();
  auto smtp = kiv::testing::ScriptedServer::start(
      [](kiv::testing::ScriptedConnection& c) { (void)c.send("220 hi\r\n"); },
      kiv::testing::tls_server_options(*ca));
  ASSERT_TRUE(smtp);

  FakeConnector f;
  f.loopback_port = (*smtp)->port();
  f.behaviour = {{0x64400001, "refuse"}, {0x64400009, "ok"}};
  SystemNetworkOptions options;
  // Naming the CA that issued the SMTP certificate rules out an unknown issuer, which leaves the
  // host name as the cause of the TLS error. The resolver has a CA file of its own.
  options.ca_file = ca->ca_file;
  options.gmail.resolver_origin = doh.origin();
  options.gmail.ca_file = doh.ca_file();
  options.connect_address = f.connector();
  SystemSmtpNetwork net(options);

  AccountConfig a;
  a.email = "alice@gmail.com";
  a.smtpHost = "smtp.gmail.com";
  a.smtpPort = 465;
  a.smtpTls = TlsMode::ssl;
  a.smtpRoute = SmtpRoute::gmailDirect;
  a.authMethod = AuthMethod::gmailAppPassword;
  auto s =
      smtp_connect(a, a.email, "abcdabcdabcdabcd", net, Clock::now() + std::chrono::seconds(20));
  ASSERT_FALSE(s);
  // The test certificate names localhost and 127.0.0.1, not smtp.gmail.com.
  EXPECT_EQ(s.error().kind, mail::MailErrorKind::Tls);
  EXPECT_TRUE(s.error().detail.starts_with("SMTP TLS: ")) << s.error().detail;
  EXPECT_EQ(f.tried, (std::vector<std::uint32_t>{0x64400001, 0x64400009}));
}

TEST(GmailDirectRouteIntegration, FailedLookupHasNoFallback) {
  testing::HttpsFake doh;
  doh.server().Get("/resolve", [](const httplib::Request&, httplib::Response& res) {
    // Status 2 is the DNS code SERVFAIL, and the reply carries no Answer at all.
    res.set_content(R"({"Status":2,"TC":false})", "application/dns-json");
  });
  doh.start();
  FakeConnector f;
  SystemNetworkOptions options;
  options.gmail.resolver_origin = doh.origin();
  options.gmail.ca_file = doh.ca_file();
  options.connect_address = f.connector();
  SystemSmtpNetwork net(options);
  EXPECT_EQ(net.connect_gmail_direct(587).error(),
            MailError::network("Gmail SMTP address resolution failed"));
  // The lookup error must end the route before the connector is called even once.
  EXPECT_TRUE(f.tried.empty());
}

}  // namespace
}  // namespace kiv::smtp
