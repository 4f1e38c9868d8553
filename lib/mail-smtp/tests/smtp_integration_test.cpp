// Sessions and sends against real peers on 127.0.0.1: aiosmtpd (implicit
// TLS and STARTTLS, AUTH), tinyproxy's CONNECT tunnel, and a scripted server
// for the outcomes a real server will not produce on demand.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "mail-core/network_proxy.h"
#include "mail-smtp/connection.h"
#include "mail-smtp/net_stream.h"
#include "mail-smtp/outgoing_message.h"
#include "mail-smtp/system_network.h"
#include "mail-smtp/tests/python_email.h"
#include "tests/support/servers/http_proxy.h"
#include "tests/support/servers/scripted_server.h"
#include "tests/support/servers/smtp_server.h"

namespace kiv::smtp {
namespace {

using kiv::testing::HttpProxy;
using kiv::testing::ScriptedConnection;
using kiv::testing::ScriptedServer;
using kiv::testing::SmtpOptions;
using kiv::testing::SmtpServer;

// Each call starts a fresh 20 seconds on the steady clock, so a test that calls this for every
// step bounds each step by itself instead of sharing one budget.
Deadline testing_deadline() { return Clock::now() + std::chrono::seconds(20); }

// Sets the CA file and leaves every other option at its default, so a test that needs something
// different changes the returned copy.
SystemNetworkOptions network_options(const std::filesystem::path& ca) {
  SystemNetworkOptions o;
  o.ca_file = ca;
  return o;
}

// The process-wide setting, as the network settings command installs it.
void store_proxy(std::string_view url) {
  // ASSERT_TRUE returns from this helper only. On a URL that does not parse, the test is marked
  // failed, the stored setting stays as it was and the caller goes on.
  auto parsed = mail::parse_proxy_url(url);
  ASSERT_TRUE(parsed) << mail::format_mail_error(parsed.error());
  mail::set_network_proxy(*parsed);
}

// Only `ssl` gets the TLS port; any other mode gets the plain one, where the session begins
// unencrypted and STARTTLS can upgrade it. The address is the server's own login name, so the same
// string serves as sender and as AUTH user.
AccountConfig account_for(const SmtpServer& server, TlsMode tls) {
  AccountConfig a;
  a.id = "acc";
  a.displayName = "Alice";
  a.email = server.user().name;
  a.smtpHost = "127.0.0.1";
  a.smtpTls = tls;
  a.smtpPort = tls == TlsMode::ssl ? server.tls_port() : server.plain_port();
  return a;
}

// Splices `extra_headers` as raw text in front of the Subject field, after the builder has run, so
// a test can add fields the builder would not write itself. The text must end in CR LF, or its
// last line would run into "Subject:". With no "Subject:" in the message, `find` gives npos and
// `insert` throws.
std::string plain_message(const AccountConfig& a, std::string_view to, std::string_view body,
                          std::string_view extra_headers = "") {
  auto raw = build_plain_message(a, {to, "", "Integration", body}, 1'700'000'000);
  EXPECT_TRUE(raw);
  std::string out = *raw;
  out.insert(out.find("Subject:"), extra_headers);
  return out;
}

// The servers and the proxy start once and serve every test of the suite, so received messages
// pile up from test to test. A test that reads its message back therefore waits for a total count
// and takes the last entry.
class SmtpServerIntegration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SmtpOptions options;
    // The one address this server refuses; RejectedRecipientIsDefinite sends to it.
    options.reject_recipients = {"nobody@example.test"};
    auto s = SmtpServer::start(options);
    ASSERT_TRUE(s) << s.error();
    server_ = new SmtpServer(std::move(*s));
    SmtpOptions seven_bit;
    // This second server stands for peers without the extensions: the tests expect it to offer
    // neither 8BITMIME nor SMTPUTF8.
    seven_bit.eight_bit = false;
    auto s7 = SmtpServer::start(seven_bit);
    ASSERT_TRUE(s7) << s7.error();
    seven_bit_ = new SmtpServer(std::move(*s7));
    kiv::testing::HttpProxyOptions proxy_options;
    auto p = HttpProxy::start(proxy_options);
    ASSERT_TRUE(p) << p.error();
    proxy_ = new HttpProxy(std::move(*p));
  }
  // If a start failed, SetUpTestSuite returned early and the later pointers are still null; delete
  // does nothing for those.
  static void TearDownTestSuite() {
    delete server_;
    delete seven_bit_;
    delete proxy_;
  }

  // The proxy setting belongs to the whole process, so it is cleared on both sides of each test;
  // otherwise one test's proxy would route the sends of the next.
  void SetUp() override { mail::set_network_proxy(std::nullopt); }
  void TearDown() override { mail::set_network_proxy(std::nullopt); }

  // Sends one message over a network of its own, trusting the CA of whichever server is passed.
  // The proxy takes two switches, the stored URL and the account's `useProxy`, and both are set
  // before the send. The message is taken by value, so changing its account leaves the caller's
  // copy alone.
  std::expected<void, MailError> send(const SmtpServer& server, OutgoingMessage m,
                                      bool via_proxy = false) {
    store_proxy(via_proxy ? proxy_->url() : "");
    SystemSmtpNetwork net(network_options(server.ca_file()));
    m.account.useProxy = via_proxy;
    return smtp_send(m, net);
  }

  static SmtpServer* server_;
  static SmtpServer* seven_bit_;
  static HttpProxy* proxy_;
};

SmtpServer* SmtpServerIntegration::server_ = nullptr;
SmtpServer* SmtpServerIntegration::seven_bit_ = nullptr;
HttpProxy* SmtpServerIntegration::proxy_ = nullptr;

TEST_F(SmtpServerIntegration, DeliversOverImplicitTlsAndStartTlsDirectAndThroughTheProxy) {
  // Each line tests one rule of the DATA phase. The bare LF has to become CR LF, the lone dot
  // would end the message early unless it is stuffed, and "..two dots" would arrive with one dot
  // fewer if the client did not add its own.
  const std::string body = "first\nsecond with a bare LF\n.\n..two dots\r\nlast line\r\n";
  // Starts at zero because this test comes first in the suite, when `server_` has taken no message
  // yet. The two routes times two TLS modes then wait for totals of 1, 2, 3 and 4.
  std::size_t expected_count = 0;
  for (bool via_proxy : {false, true}) {
    for (TlsMode tls : {TlsMode::ssl, TlsMode::startTls}) {
      SCOPED_TRACE(std::string(tls == TlsMode::ssl ? "ssl" : "startTls") +
                   (via_proxy ? " via proxy" : ""));
      const AccountConfig a = account_for(*server_, tls);
      // The Bcc value is folded over two lines, and its second address repeats the To address in
      // capitals.
      OutgoingMessage m{
          a, server_->user().password,
          plain_message(a, "Bob <bob@example.test>", body,
                        "Bcc: Secret <secret@example.test>,\r\n\tBOB@example.test\r\n")};
      auto r = send(*server_, m, via_proxy);
      ASSERT_TRUE(r) << mail::format_mail_error(r.error()) << "\n" << server_->log();
      auto got = server_->wait_for_messages(++expected_count);
      ASSERT_TRUE(got) << got.error();
      const kiv::testing::ReceivedMessage& msg = got->back();
      EXPECT_TRUE(msg.tls);
      EXPECT_EQ(msg.auth_user, server_->user().name);
      EXPECT_EQ(msg.helo, "[127.0.0.1]");
      EXPECT_EQ(msg.rcpt_to, (std::vector<std::string>{"bob@example.test", "secret@example.test"}));
      EXPECT_EQ(msg.data.find("Bcc"), std::string::npos) << msg.data;
      EXPECT_EQ(msg.data.find("secret@"), std::string::npos) << msg.data;
      // The body arrives line for line; bare LFs became CR LF on the wire.
      EXPECT_TRUE(msg.data.ends_with(
          "\r\n\r\nfirst\r\nsecond with a bare LF\r\n.\r\n..two dots\r\nlast line\r\n"))
          << msg.data;
    }
  }
}

TEST_F(SmtpServerIntegration, TheStoredProxyRoutesAccountsThatAskForIt) {
  // A proxy of its own, so its log holds only this test's tunnels.
  auto proxy = HttpProxy::start();
  ASSERT_TRUE(proxy) << proxy.error();
  const AccountConfig direct = account_for(*server_, TlsMode::ssl);
  AccountConfig proxied = direct;
  proxied.useProxy = true;
  // The closing space ends the port number. Without it, a search for port 2525 would also count a
  // tunnel to 25250.
  const std::string tunnel = fmt::format("CONNECT 127.0.0.1:{} ", server_->tls_port());
  // Reads the log anew on each call and counts how often the tunnel line occurs, so the result is
  // a running total since this proxy started.
  auto tunnels = [&] {
    const std::string log = proxy->log();
    std::size_t n = 0;
    for (std::size_t at = log.find(tunnel); at != std::string::npos; at = log.find(tunnel, at + 1))
      ++n;
    return n;
  };
  // Created before a proxy is stored and used for all three attempts, so the test also shows that
  // a later change of the setting reaches an existing network object.
  SystemSmtpNetwork net(network_options(server_->ca_file()));
  // Nothing stored: an account that asks for the proxy never goes direct.
  auto unconfigured =
      smtp_connect(proxied, proxied.email, server_->user().password, net, testing_deadline());
  ASSERT_FALSE(unconfigured);
  EXPECT_EQ(unconfigured.error(), MailError::mail_proxy_not_configured());

  store_proxy(proxy->url());
  // The order matters: the proxied send raises the total to 1, and the direct one must leave it
  // there. The other way round, the first check would find 0.
  for (const AccountConfig& a : {proxied, direct}) {
    SCOPED_TRACE(a.useProxy ? "proxied" : "direct");
    OutgoingMessage m{a, server_->user().password,
                      plain_message(a, "bob@example.test", "through the stored proxy\r\n")};
    auto r = smtp_send(m, net);
    ASSERT_TRUE(r) << mail::format_mail_error(r.error()) << "\n" << proxy->log();
    // One tunnel for the proxied send, none for the direct one.
    EXPECT_EQ(tunnels(), 1u) << proxy->log();
  }
}

// A bare CR counts as a line end here, so the text after "hi" is a Bcc field of its own, and "Bcc
// :" is still Bcc despite the blank. Both addresses must reach the envelope and neither may show
// in the data.
TEST_F(SmtpServerIntegration, BccFieldsBehindABareCrOrWithBlanksBeforeTheColonStayHidden) {
  const AccountConfig a = account_for(*server_, TlsMode::ssl);
  OutgoingMessage m{a, server_->user().password,
                    plain_message(a, "bob@example.test", "hello\r\n",
                                  "X-Note: hi\rBcc: Hidden <hidden@example.test>\r\n"
                                  "Bcc : other@example.test\r\n")};
  // Asking for zero messages gives those already there. Their number is the base for the wait
  // below, whatever earlier tests delivered.
  auto before = server_->wait_for_messages(0);
  ASSERT_TRUE(before) << before.error();
  auto r = send(*server_, m);
  ASSERT_TRUE(r) << mail::format_mail_error(r.error());
  auto got = server_->wait_for_messages(before->size() + 1);
  ASSERT_TRUE(got) << got.error();
  const kiv::testing::ReceivedMessage& msg = got->back();
  EXPECT_EQ(msg.rcpt_to, (std::vector<std::string>{"bob@example.test", "hidden@example.test",
                                                   "other@example.test"}));
  EXPECT_EQ(msg.data.find("hidden@"), std::string::npos) << msg.data;
  EXPECT_EQ(msg.data.find("other@"), std::string::npos) << msg.data;
  // Only the Bcc part is cut out: the X-Note field in front of it survives, now ended by a proper
  // CR LF.
  EXPECT_NE(msg.data.find("X-Note: hi\r\n"), std::string::npos) << msg.data;
}

// Builds the session step by step instead of through `smtp_connect`, so that the mechanism list
// can be held to LOGIN alone. The order is fixed: TCP, then TLS, then `open`, and only then
// `authenticate`.
TEST_F(SmtpServerIntegration, AuthLoginAgainstTheRealServer) {
  SystemSmtpNetwork net(network_options(server_->ca_file()));
  // With nullopt for the proxy this is a direct connection.
  auto tcp = net.open_tunnel(std::nullopt, "127.0.0.1", server_->tls_port());
  ASSERT_TRUE(tcp) << tcp.error();
  auto tls = net.start_tls(std::move(*tcp), "127.0.0.1", testing_deadline());
  ASSERT_TRUE(tls) << tls.error();
  SmtpClient client(std::move(*tls));
  ASSERT_TRUE(client.open(testing_deadline()));
  const Mechanism login[] = {Mechanism::login};
  auto r = client.authenticate(login, {server_->user().name, server_->user().password},
                               testing_deadline());
  EXPECT_TRUE(r) << r.error().display();
  // One more command after AUTH shows that both sides still agree on where the dialogue stands.
  EXPECT_TRUE(client.noop(testing_deadline()));
  client.quit(testing_deadline());
}

TEST_F(SmtpServerIntegration, WrongPasswordIsAuthFailed) {
  for (TlsMode tls : {TlsMode::ssl, TlsMode::startTls}) {
    const AccountConfig a = account_for(*server_, tls);
    SystemSmtpNetwork net(network_options(server_->ca_file()));
    auto s = smtp_connect(a, a.email, "wrong", net, testing_deadline());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, mail::MailErrorKind::Auth) << mail::format_mail_error(s.error());
    EXPECT_EQ(mail::mail_error_class_code(mail::classify_mail_error(s.error())), "AUTH_FAILED");
  }
}

TEST_F(SmtpServerIntegration, RejectedRecipientIsDefinite) {
  const AccountConfig a = account_for(*server_, TlsMode::ssl);
  OutgoingMessage m{a, server_->user().password,
                    plain_message(a, "nobody@example.test", "hello\r\n")};
  auto r = send(*server_, m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, mail::MailErrorKind::Protocol);
  // Only the start is compared, because the text after the code is the server's own wording.
  EXPECT_TRUE(r.error().detail.starts_with("relay denied: permanent error (550)"))
      << r.error().detail;
}

TEST_F(SmtpServerIntegration, EightBitAndUtf8NeedTheExtensions) {
  for (bool via_proxy : {false, true}) {
    const AccountConfig a = account_for(*seven_bit_, TlsMode::startTls);
    // An ASCII envelope with an eight-bit body, so only 8BITMIME is needed. The literal is split
    // before "e" because a \x escape takes every hex digit that follows, and "\x9Fe" would be read
    // as one number.
    OutgoingMessage eight{a, seven_bit_->user().password,
                          plain_message(a, "bob@example.test",
                                        "gr\xC3\xBC\xC3\x9F"
                                        "e\r\n")};
    EXPECT_EQ(send(*seven_bit_, eight, via_proxy).error(),
              MailError::protocol(
                  "Message contains non-ascii chars but server does not support 8BITMIME"));
    // The reverse case: the body is ASCII and the recipient is not, so the error has to name
    // SMTPUTF8.
    OutgoingMessage utf8{a, seven_bit_->user().password,
                         plain_message(a, "\xE5\xBC\xA0@example.test", "ascii\r\n")};
    EXPECT_EQ(send(*seven_bit_, utf8, via_proxy).error(),
              MailError::protocol(
                  "Envelope contains non-ascii chars but server does not support SMTPUTF8"));
  }
  // The same messages go through where the extensions are offered.
  const AccountConfig a = account_for(*server_, TlsMode::ssl);
  OutgoingMessage eight{a, server_->user().password,
                        plain_message(a, "bob@example.test",
                                      "gr\xC3\xBC\xC3\x9F"
                                      "e\r\n")};
  ASSERT_TRUE(send(*server_, eight));
}

// Non-ASCII names and a subject go out as encoded words, so a server
// without 8BITMIME or SMTPUTF8 takes the message; a line of 1,500 octets
// arrives quoted-printable and reads back whole.
TEST_F(SmtpServerIntegration, PlainMessagesNeedNoExtensionForNamesAndNoLongLines) {
  // Calling the lambda on the spot lets the name be changed while `a` itself stays const.
  const AccountConfig a = [&] {
    AccountConfig account = account_for(*seven_bit_, TlsMode::startTls);
    account.displayName = "\xE7\x88\xB1\xE4\xB8\xBD\xE4\xB8\x9D";
    return account;
  }();
  // Well past the 998 octets that a mail line may hold, so it cannot go out as it is.
  const std::string long_line(1500, 'z');
  auto raw = build_plain_message(a,
                                 {"J\xC3\xBCrgen M\xC3\xBCller <jm@example.test>", "",
                                  "\xE4\xBD\xA0\xE5\xA5\xBD", "ascii\r\n" + long_line + "\r\n"},
                                 1'700'000'000);
  ASSERT_TRUE(raw) << raw.error().detail;
  auto before = seven_bit_->wait_for_messages(0);
  ASSERT_TRUE(before) << before.error();
  auto r = send(*seven_bit_, OutgoingMessage{a, seven_bit_->user().password, *raw});
  ASSERT_TRUE(r) << mail::format_mail_error(r.error()) << "\n" << seven_bit_->log();
  auto got = seven_bit_->wait_for_messages(before->size() + 1);
  ASSERT_TRUE(got) << got.error();
  const kiv::testing::ReceivedMessage& msg = got->back();
  // No parameter on MAIL FROM means that the client asked for neither extension.
  EXPECT_TRUE(msg.mail_options.empty());
  const json::Value v = testing::python_view(msg.data);
  EXPECT_EQ(v["defects"], json::Value::array());
  EXPECT_EQ(v["from"][0][0], a.displayName);
  EXPECT_EQ(v["to"][0][0], "J\xC3\xBCrgen M\xC3\xBCller");
  EXPECT_EQ(v["subject"], "\xE4\xBD\xA0\xE5\xA5\xBD");
  // Python gives the text with LF line ends, and the soft breaks of the quoted-printable form are
  // gone, so the long line is in one piece again.
  EXPECT_EQ(v["body"]["text"], "ascii\n" + long_line + "\n");
}

TEST_F(SmtpServerIntegration, CertificateForAnotherNameIsRefused) {
  AccountConfig a = account_for(*server_, TlsMode::ssl);
  a.smtpHost = "localhost";
  SystemSmtpNetwork net(network_options(server_->ca_file()));
  // The control for the refusal below: same host name, password and server, and it connects. What
  // fails afterwards can then only come from the missing CA.
  EXPECT_TRUE(smtp_connect(a, a.email, server_->user().password, net, testing_deadline()));
  // Our own CA store without the test CA: the chain does not verify.
  SystemNetworkOptions system = network_options(server_->ca_file());
  system.ca_file.reset();
  SystemSmtpNetwork strict(system);
  auto s = smtp_connect(a, a.email, server_->user().password, strict, testing_deadline());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, mail::MailErrorKind::Tls);
  EXPECT_TRUE(s.error().detail.starts_with("SMTP TLS: ")) << s.error().detail;
}

// Implicit TLS on the port that greets in plain text: a TLS failure (the
// handshake class), not a network error.
TEST_F(SmtpServerIntegration, ImplicitTlsOnThePlainPortIsAHandshakeFailure) {
  AccountConfig a = account_for(*server_, TlsMode::ssl);
  // Only the port is swapped; the mode stays `ssl`, so the client opens with a TLS handshake where
  // the server talks plain SMTP.
  a.smtpPort = server_->plain_port();
  SystemSmtpNetwork net(network_options(server_->ca_file()));
  auto s = smtp_connect(a, a.email, server_->user().password, net, testing_deadline());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, mail::MailErrorKind::Tls) << s.error().detail;
  EXPECT_TRUE(s.error().detail.starts_with("SMTP TLS: ")) << s.error().detail;
  EXPECT_EQ(mail::classify_mail_error(s.error()), mail::MailErrorClass::TlsHandshakeFailed);
}

// A scripted server with implicit TLS, for the outcome table.
class SmtpOutcomeIntegration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto ca = kiv::testing::OwnedTestCa::create("kiv-smtp-ca");
    ASSERT_TRUE(ca) << ca.error();
    ca_.emplace(std::move(*ca));
  }
  // Ends the CA with the suite instead of leaving the static object to be destroyed at process
  // exit.
  static void TearDownTestSuite() { ca_.reset(); }

  // Greets, answers EHLO and AUTH, then lets `tail` script the rest.
  std::unique_ptr<ScriptedServer> server(std::function<void(ScriptedConnection&)> tail) {
    auto s = kiv::testing::start_authenticated_smtp_peer(*ca_, std::move(tail));
    EXPECT_TRUE(s) << s.error();
    return std::move(*s);
  }

  // Sends one short message to a single recipient. The scripts count on that: `answer_until_data`
  // expects exactly one RCPT.
  std::expected<void, MailError> send_to(const ScriptedServer& s, SendLimits limits = {}) {
    AccountConfig a;
    a.email = "alice@example.test";
    a.smtpHost = "127.0.0.1";
    a.smtpPort = s.port();
    a.smtpTls = TlsMode::ssl;
    SystemSmtpNetwork net(network_options(ca_->ca_file));
    OutgoingMessage m{a, "pw", plain_message(a, "bob@example.test", "hello\r\n")};
    return smtp_send(m, net, limits);
  }

  static inline std::optional<kiv::testing::OwnedTestCa> ca_;
};

// Answers 250 to MAIL and RCPT and 354 to DATA, then hands back to the script. The count of three
// fits one recipient; with two, DATA would be the fourth command and get no answer.
void answer_until_data(ScriptedConnection& c) {
  for (int i = 0; i < 3; ++i) {  // MAIL, RCPT, DATA
    auto l = c.read_line();
    if (!l) return;
    (void)c.send(*l == "DATA" ? "354 go\r\n" : "250 ok\r\n");
  }
}

// Reads the message up to the line with the lone dot and sends no reply, so the calling script
// decides how the transaction ends. The bound of 1000 lines keeps a client that never sends the
// dot from holding the script.
void read_data(ScriptedConnection& c) {
  for (int i = 0; i < 1000; ++i) {
    auto l = c.read_line();
    if (!l || *l == ".") return;
  }
}

TEST_F(SmtpOutcomeIntegration, OutcomeTable) {
  // Expected when the whole message went out but no reply came back: the server may or may not
  // have accepted it, so neither success nor plain failure would be true.
  const MailError uncertain = MailError::protocol("SMTP_SEND_UNCERTAIN");
  struct Case {
    const char* name;
    std::function<void(ScriptedConnection&)> tail;
    SendLimits limits;
    MailError expected;
  };
  SendLimits quick;
  // Shorter than the 3000 ms for which the silent script holds the connection, so the client's own
  // limit ends the wait and not a close by the server.
  quick.transaction = std::chrono::milliseconds(1500);
  quick.quit = std::chrono::milliseconds(300);
  const std::vector<Case> cases = {
      {"550 to RCPT",
       [](ScriptedConnection& c) {
         (void)c.read_line();
         (void)c.send("250 ok\r\n");
         (void)c.read_line();
         (void)c.send("550 5.7.1 relaying denied\r\n");
         (void)c.read_line();  // QUIT still comes
         (void)c.send("221 bye\r\n");
       },
       quick, MailError::protocol("relay denied: permanent error (550): 5.7.1 relaying denied")},
      {"silence after DATA",
       [](ScriptedConnection& c) {
         answer_until_data(c);
         read_data(c);
         c.timeout = std::chrono::milliseconds(3000);
         (void)c.peer_closed();
       },
       quick, uncertain},
      {"drop after the final dot",
       [](ScriptedConnection& c) {
         // The script returns without a reply, which drops the connection. The client sees a close
         // instead of a timeout, yet the outcome is just as uncertain.
         answer_until_data(c);
         read_data(c);
       },
       quick, uncertain},
      {"451 after the data",
       [](ScriptedConnection& c) {
         // A 4xx reply after the dot is still an answer: the server did not take the message, so
         // the error carries its text and not the uncertain marker.
         answer_until_data(c);
         read_data(c);
         (void)c.send("451 4.3.0 try later\r\n");
         (void)c.read_line();
       },
       quick, MailError::network("transient error (451): 4.3.0 try later")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = server(c.tail);
    auto r = send_to(*s, c.limits);
    ASSERT_FALSE(r);
    // Compares the whole error, so a right text under the wrong kind fails as well.
    EXPECT_EQ(r.error(), c.expected);
  }
}

TEST_F(SmtpOutcomeIntegration, ASilentGreetingIsAConnectionTimeout) {
  // Started directly and not through `server()`, whose peer greets and answers by itself; this one
  // must say nothing.
  auto s = ScriptedServer::start(
      [](ScriptedConnection& c) {
        c.timeout = std::chrono::milliseconds(3000);
        (void)c.peer_closed();
      },
      kiv::testing::tls_server_options(*ca_));
  ASSERT_TRUE(s);
  SendLimits limits;
  // The connect limit also covers the wait for the greeting. At 800 ms it runs out long before the
  // script's 3000 ms, so the error is the client's timeout and not a closed connection.
  limits.connect = std::chrono::milliseconds(800);
  auto r = send_to(**s, limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), MailError::network("SMTP connection timeout"));
}

}  // namespace
}  // namespace kiv::smtp
