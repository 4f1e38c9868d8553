/*
 * Runs smtp_connect and smtp_send against a scripted server inside the test. ScriptedNetwork
 * replaces the real network: it hands out the peer's stream, records each opening step in calls,
 * and can be told to fail. Server supplies the other side of the dialogue, a loop that answers
 * commands and lets on_command take over any of them. Tests then compare the steps in calls, the
 * command lines in peer.lines() and the data in received. Server and peer must outlive the
 * connection, so they are declared before it.
 */
#include "mail-smtp/connection.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "mail-smtp/mail_sender.h"
#include "mail-smtp/tests/scripted_peer.h"

#include <boost/asio/use_future.hpp>

namespace kiv::smtp {
namespace {

using testing::PeerConn;
using testing::ScriptedPeer;

// The network as a test arranges it: one scripted peer behind every
// connection, TLS as a pass-through that records the server name.
class ScriptedNetwork final : public SmtpNetwork {
 public:
  explicit ScriptedNetwork(ScriptedPeer* peer) : peer_(peer) {}

  // Success with an empty optional means a direct connection; a wanted proxy that is not set is an
  // error, not a fall back to a direct one.
  std::expected<std::optional<ProxyEndpoint>, MailError> current_proxy(bool use_proxy) override {
    if (!use_proxy) return std::nullopt;
    if (!proxy) return std::unexpected(MailError::mail_proxy_not_configured());
    return proxy;
  }
  std::expected<std::unique_ptr<ByteStream>, std::string> open_tunnel(
      const std::optional<ProxyEndpoint>& via, std::string_view host, std::uint16_t port) override {
    // Recorded before the error check, so a failed attempt shows up too. A call for port 465
    // without a proxy is logged as "tunnel smtp.example.test:465".
    calls.push_back(fmt::format("tunnel {}:{}{}", host, port, via ? " via proxy" : ""));
    if (!connect_error.empty()) return std::unexpected(connect_error);
    return std::unique_ptr<ByteStream>(peer_->stream());
  }
  std::expected<std::unique_ptr<ByteStream>, MailError> connect_gmail_direct(
      std::uint16_t port) override {
    calls.push_back(fmt::format("gmail direct {}", port));
    return std::unique_ptr<ByteStream>(peer_->stream());
  }
  // The same stream comes back, so the server's loop goes on in the same session after the
  // handshake and simply answers the second EHLO. On failure plain is destroyed on return.
  std::expected<std::unique_ptr<ByteStream>, std::string> start_tls(
      std::unique_ptr<ByteStream> plain, std::string_view server_name, Deadline) override {
    calls.push_back(fmt::format("tls {}", server_name));
    if (!tls_error.empty()) return std::unexpected(tls_error);
    return plain;
  }

  std::optional<ProxyEndpoint> proxy;
  // Empty means the step succeeds; other text makes open_tunnel fail with it, and tls_error does
  // the same for start_tls. connect_gmail_direct looks at neither.
  std::string connect_error;
  std::string tls_error;
  std::vector<std::string> calls;

 private:
  ScriptedPeer* peer_;
};

AccountConfig account() {
  AccountConfig a;
  a.id = "a1";
  a.displayName = "Alice";
  a.email = "alice@example.test";
  a.smtpHost = "smtp.example.test";
  a.smtpPort = 465;
  a.smtpTls = TlsMode::ssl;
  return a;
}

// A server that accepts everything, with optional answers per command.
struct Server {
  // A dash after the code announces another line and a space marks the last one, so a replacement
  // must keep that form. Leaving an extension out here is how a test makes the server lack it.
  std::string ehlo = "250-mx\r\n250-STARTTLS\r\n250-8BITMIME\r\n250 AUTH PLAIN LOGIN\r\n";
  std::function<bool(PeerConn&, const std::string&)> on_command;  // true: handled
  std::string received;

  // The lambda reads the members through this, so the Server must outlive the peer, and ehlo and
  // on_command have to be set before a connection is served.
  testing::Script script() {
    return [this](PeerConn& c) {
      c.send("220 mx ESMTP\r\n");
      for (;;) {
        const std::string l = c.line();
        if (c.closed()) return;
        // Asked first, so a hook can replace any reply, DATA included; returning false leaves the
        // command to the answers below.
        if (on_command && on_command(c, l)) continue;
        if (l.starts_with("EHLO")) {
          c.send(ehlo);
        } else if (l == "STARTTLS") {
          c.send("220 go\r\n");
        } else if (l.starts_with("AUTH")) {
          c.send("235 ok\r\n");
        } else if (l == "DATA") {
          c.send("354 go\r\n");
          // Stored before the 250 is sent, so once the client has seen the acceptance, received is
          // complete. It includes the line with the final dot.
          received = c.data();
          c.send("250 queued\r\n");
        } else if (l == "QUIT") {
          c.send("221 bye\r\n");
          return;
        } else {
          c.send("250 ok\r\n");
        }
      }
    };
  }
};

OutgoingMessage message(std::string raw) { return {account(), "pw", std::move(raw)}; }

const std::string kRaw =
    "From: Alice <alice@example.test>\r\nTo: bob@example.test\r\nBcc: carol@example.test\r\n"
    "Subject: hi\r\n\r\nbody\r\n";

// The account is wrong for the direct route in host and port as well, yet the proxy error is
// expected, which fixes the order of the two checks.
TEST(SmtpConnect, RouteChecksComeAfterTheProxyLookup) {
  ScriptedPeer peer([](PeerConn&) {});
  ScriptedNetwork net(&peer);
  AccountConfig a = account();
  a.useProxy = true;
  a.smtpRoute = SmtpRoute::gmailDirect;
  a.smtpPort = 25;
  EXPECT_EQ(smtp_connect(a, "l", "s", net, testing::in_seconds(5)).error(),
            MailError::mail_proxy_not_configured());

  const MailError bad_route = MailError::invalid_argument("Invalid Gmail SMTP direct route");
  struct Case {
    AuthMethod method;
    std::string host;
    std::uint16_t port;
    TlsMode tls;
    bool valid;
  };
  // A valid route needs all of it at once: app password login, the host name as written, and port
  // 587 with STARTTLS or 465 with implicit TLS. The host is not normalised first, so capitals or a
  // trailing dot are refused.
  const Case cases[] = {
      {AuthMethod::gmailAppPassword, "smtp.gmail.com", 587, TlsMode::startTls, true},
      {AuthMethod::gmailAppPassword, "smtp.gmail.com", 465, TlsMode::ssl, true},
      {AuthMethod::gmailAppPassword, "smtp.gmail.com", 587, TlsMode::ssl, false},
      {AuthMethod::gmailAppPassword, "smtp.gmail.com", 465, TlsMode::startTls, false},
      {AuthMethod::gmailAppPassword, "SMTP.gmail.com", 465, TlsMode::ssl, false},
      {AuthMethod::gmailAppPassword, "smtp.gmail.com.", 465, TlsMode::ssl, false},
      {AuthMethod::password, "smtp.gmail.com", 465, TlsMode::ssl, false},
      {AuthMethod::oAuth2, "smtp.gmail.com", 465, TlsMode::ssl, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
    AccountConfig g = account();
    g.smtpRoute = SmtpRoute::gmailDirect;
    g.authMethod = c.method;
    g.smtpHost = c.host;
    g.smtpPort = c.port;
    g.smtpTls = c.tls;
    EXPECT_EQ(gmail_direct_route_valid(g), c.valid);
    if (!c.valid) {
      ScriptedNetwork n(&peer);
      EXPECT_EQ(smtp_connect(g, "l", "s", n, testing::in_seconds(5)).error(), bad_route);
      // An empty list shows that a bad route is refused before any connection is opened.
      EXPECT_TRUE(n.calls.empty());
    }
  }
}

TEST(SmtpConnect, GmailDirectWithProxyTunnelsToTheHostName) {
  Server server;
  ScriptedPeer peer(server.script());
  ScriptedNetwork net(&peer);
  net.proxy = ProxyEndpoint{"127.0.0.1", 3128};
  AccountConfig g = account();
  g.smtpRoute = SmtpRoute::gmailDirect;
  g.authMethod = AuthMethod::gmailAppPassword;
  g.smtpHost = "smtp.gmail.com";
  g.useProxy = true;
  auto s = smtp_connect(g, "alice@gmail.com", "abcdabcdabcdabcd", net, testing::in_seconds(5));
  ASSERT_TRUE(s);
  EXPECT_EQ(net.calls, (std::vector<std::string>{"tunnel smtp.gmail.com:465 via proxy",
                                                 "tls smtp.gmail.com"}));
  g.useProxy = false;
  ScriptedNetwork direct(&peer);
  // Without a proxy the direct route's own connect is used; TLS still names the host.
  Server other;
  ScriptedPeer peer2(other.script());
  ScriptedNetwork direct2(&peer2);
  ASSERT_TRUE(smtp_connect(g, "alice@gmail.com", "x", direct2, testing::in_seconds(5)));
  EXPECT_EQ(direct2.calls, (std::vector<std::string>{"gmail direct 465", "tls smtp.gmail.com"}));
}

TEST(SmtpConnect, FailureTexts) {
  {
    ScriptedPeer peer([](PeerConn&) {});
    ScriptedNetwork net(&peer);
    net.connect_error = "Network proxy rejected CONNECT tunnel";
    EXPECT_EQ(smtp_connect(account(), "l", "s", net, testing::in_seconds(5)).error(),
              MailError::network("SMTP connection: Network proxy rejected CONNECT tunnel"));
  }
  {
    ScriptedPeer peer([](PeerConn&) {});
    ScriptedNetwork net(&peer);
    net.tls_error = "certificate verify failed";
    EXPECT_EQ(smtp_connect(account(), "l", "s", net, testing::in_seconds(5)).error(),
              MailError::tls("SMTP TLS: certificate verify failed"));
  }
  {
    Server server;
    server.ehlo = "250-mx\r\n250 AUTH PLAIN\r\n";
    ScriptedPeer peer(server.script());
    ScriptedNetwork net(&peer);
    AccountConfig a = account();
    a.smtpTls = TlsMode::startTls;
    auto r = smtp_connect(a, "l", "s", net, testing::in_seconds(5));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              MailError::tls("internal client error: starttls is not supported on this server"));
    EXPECT_EQ(mail::classify_mail_error(r.error()), mail::MailErrorClass::TlsHandshakeFailed);
    // Without STARTTLS on offer the client must stop, not carry on in plain text; the absence of
    // an AUTH line shows that no credentials were sent.
    for (const std::string& l : peer.lines()) EXPECT_FALSE(l.starts_with("AUTH")) << l;
  }
  {
    ScriptedPeer peer([](PeerConn& c) { c.wait_closed(); });  // never greets
    ScriptedNetwork net(&peer);
    // The deadline is a point in time, here 300 ms ahead, and with a silent peer nothing else ends
    // the wait. The error is built as a network error but has to class as Timeout.
    auto r = smtp_connect(account(), "l", "s", net, Clock::now() + std::chrono::milliseconds(300));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), MailError::network("SMTP connection timeout"));
    EXPECT_EQ(mail::classify_mail_error(r.error()), mail::MailErrorClass::Timeout);
  }
}

TEST(SmtpConnect, OAuthUsesXOAuth2AndStartTlsRunsEhloTwice) {
  Server server;
  server.ehlo = "250-mx\r\n250-STARTTLS\r\n250 AUTH XOAUTH2 PLAIN\r\n";
  ScriptedPeer peer(server.script());
  ScriptedNetwork net(&peer);
  AccountConfig a = account();
  a.smtpTls = TlsMode::startTls;
  a.smtpPort = 587;
  a.authMethod = AuthMethod::oAuth2;
  a.oauth = OAuthMeta{OAuthProvider::microsoft, "client", {}};
  auto s = smtp_connect(a, "alice@example.test", "tok", net, testing::in_seconds(5));
  ASSERT_TRUE(s);
  s = std::unexpected(MailError::cancelled());
  const auto lines = peer.lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "EHLO [127.0.0.1]");
  EXPECT_EQ(lines[1], "STARTTLS");
  EXPECT_EQ(lines[2], "EHLO [127.0.0.1]");
  EXPECT_TRUE(lines[3].starts_with("AUTH XOAUTH2 ")) << lines[3];
  EXPECT_EQ(net.calls,
            (std::vector<std::string>{"tunnel smtp.example.test:587", "tls smtp.example.test"}));
}

TEST(SmtpSend, BccLeavesTheCopyButGetsItsRcpt) {
  Server server;
  ScriptedPeer peer(server.script());
  ScriptedNetwork net(&peer);
  ASSERT_TRUE(smtp_send(message(kRaw), net));
  const auto lines = peer.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "RCPT TO:<carol@example.test>"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "QUIT"), lines.end());
  // Equal to kRaw without its Bcc line, followed by the dot line that ends DATA.
  EXPECT_EQ(server.received,
            "From: Alice <alice@example.test>\r\nTo: bob@example.test\r\nSubject: hi\r\n\r\n"
            "body\r\n.\r\n");
}

TEST(SmtpSend, TheSenderPortRunsTheSendOnTheBlockingPool) {
  Server server;
  ScriptedPeer peer(server.script());
  ScriptedNetwork net(&peer);
  platform::AsyncRuntime runtime;
  SmtpMailSender sender(runtime, net);
  const OutgoingMessage m = message(kRaw);
  // The coroutine runs on the runtime while this thread waits on the future; the wait is bounded
  // so that a hang is reported as a failure.
  auto done = boost::asio::co_spawn(runtime.executor(), sender.send(m), boost::asio::use_future);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(done.get());
  runtime.shutdown();
  EXPECT_TRUE(server.received.ends_with("body\r\n.\r\n"));
}

TEST(SmtpSend, NothingIsOpenedForAnUnsendableMessage) {
  ScriptedPeer peer([](PeerConn&) {});
  ScriptedNetwork net(&peer);
  const MailError no_boundary = MailError::parse("Missing MIME header boundary");
  // The first message has CRLF line breaks but no empty line, the second has a bare line feed and
  // no empty line either, and the third has the boundary but no recipient. One net serves all
  // three, so the empty calls list below covers them together.
  EXPECT_EQ(smtp_send(message("From: a@x.test\r\nTo: b@x.test\r\nno boundary"), net).error(),
            no_boundary);
  EXPECT_EQ(smtp_send(message("From: a@x.test\nTo: b@x.test"), net).error(), no_boundary);
  EXPECT_EQ(smtp_send(message("From: a@x.test\r\n\r\n"), net).error(),
            MailError::invalid_argument("Invalid email address or header"));
  EXPECT_TRUE(net.calls.empty());
}

// The outcome table: what the server does, and whether the result is definite.
TEST(SmtpSend, OutcomeTable) {
  struct Case {
    const char* name;
    // Null leaves each command to the standard server; likewise an empty ehlo keeps the default
    // reply.
    std::function<bool(PeerConn&, const std::string&)> server;
    std::string ehlo;
    std::string raw;
    MailError expected;
  };
  const MailError uncertain = MailError::protocol("SMTP_SEND_UNCERTAIN");
  // A coded reply is a definite failure and its text is carried over: 452 becomes a transient
  // error and 554 a permanent one, while a 550 to RCPT also gets the relay denied prefix. A lost
  // connection, a silence or a reply without a code leaves the outcome open and gives the
  // uncertain error.
  const std::vector<Case> cases = {
      {"550 to RCPT",
       [](PeerConn& c, const std::string& l) {
         if (!l.starts_with("RCPT")) return false;
         c.send("550 5.1.1 mailbox unavailable\r\n");
         return true;
       },
       "", kRaw,
       MailError::protocol("relay denied: permanent error (550): 5.1.1 mailbox unavailable")},
      {"452 to MAIL",
       [](PeerConn& c, const std::string& l) {
         if (!l.starts_with("MAIL")) return false;
         c.send("452 4.3.1 insufficient storage\r\n");
         return true;
       },
       "", kRaw, MailError::network("transient error (452): 4.3.1 insufficient storage")},
      {"554 after the data",
       [](PeerConn& c, const std::string& l) {
         if (l != "DATA") return false;
         c.send("354 go\r\n");
         c.data();
         c.send("554 5.6.0 content rejected\r\n");
         return true;
       },
       "", kRaw, MailError::network("permanent error (554): 5.6.0 content rejected")},
      {"drop after the final dot",
       [](PeerConn& c, const std::string& l) {
         if (l != "DATA") return false;
         c.send("354 go\r\n");
         c.data();
         c.close();
         return true;
       },
       "", kRaw, uncertain},
      {"silence after DATA",
       [](PeerConn& c, const std::string& l) {
         if (l != "DATA") return false;
         c.send("354 go\r\n");
         c.data();
         c.wait_closed();
         return true;
       },
       "", kRaw, uncertain},
      {"garbage reply to RCPT",
       [](PeerConn& c, const std::string& l) {
         if (!l.starts_with("RCPT")) return false;
         c.send("hello?\r\n");
         return true;
       },
       "", kRaw, uncertain},
      {"8-bit message without 8BITMIME", nullptr, "250-mx\r\n250 AUTH PLAIN\r\n",
       "From: a@example.test\r\nTo: b@example.test\r\n\r\nh\xC3\xA9\r\n",
       MailError::protocol(
           "Message contains non-ascii chars but server does not support 8BITMIME")},
      {"non-ASCII recipient without SMTPUTF8", nullptr, "250-mx\r\n250 AUTH PLAIN\r\n",
       "From: a@example.test\r\nTo: \xE5\xBC\xA0@example.test\r\n\r\nhi\r\n",
       MailError::protocol(
           "Envelope contains non-ascii chars but server does not support SMTPUTF8")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    server.on_command = c.server;
    // Both replacement replies lack 8BITMIME and SMTPUTF8. In the recipient case the To header is
    // itself 8-bit, so the SMTPUTF8 error shows that the envelope is checked first.
    if (!c.ehlo.empty()) server.ehlo = c.ehlo;
    ScriptedPeer peer(server.script());
    ScriptedNetwork net(&peer);
    SendLimits limits;
    // The case that falls silent after DATA ends only when this limit runs out, so it is kept at
    // half a second.
    limits.transaction = std::chrono::milliseconds(500);
    limits.quit = std::chrono::milliseconds(200);
    auto r = smtp_send(message(c.raw), net, limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
  }
}

}  // namespace
}  // namespace kiv::smtp
