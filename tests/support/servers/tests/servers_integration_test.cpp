// Starts each real test server and proves that it answers as later suites
// expect: IMAP greeting and LOGIN over STARTTLS and implicit TLS, SMTP EHLO,
// AUTH and a delivered message, and CONNECT through the proxy.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "tests/support/servers/dovecot_server.h"
#include "tests/support/servers/http_proxy.h"
#include "tests/support/servers/smtp_server.h"
#include "tests/support/servers/wire_client.h"

namespace kiv::testing {
namespace {

// Ends each line with a newline, the last one too: {"a", "b"} becomes "a\nb\n", and an empty list
// gives an empty string.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

std::string base64(std::string_view bytes) { return kiv::base64::encode(bytes); }

// Unwraps a result inside a test, failing it with the error text.
#define KIV_ASSIGN(name, expr) \
  auto name = (expr);          \
  ASSERT_TRUE(name.has_value()) << #expr << ": " << name.error()

// One server serves the whole suite, so mail appended by one test stays visible to those that run
// after it.
class DovecotIntegration : public ::testing::Test {
 protected:
  // A fatal assertion here leaves only this function. server_ then stays empty, and the check in
  // SetUp keeps the test bodies from dereferencing it.
  static void SetUpTestSuite() {
    auto started = DovecotServer::start();
    ASSERT_TRUE(started) << started.error();
    server_.emplace(std::move(*started));
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    if (!server_) GTEST_SKIP() << "no server";
  }

  // Reads the greeting and logs in; returns the tagged LOGIN reply.
  static std::string login(WireClient& client, const MailUser& user) {
    // The tag "a1" is used up here, so callers number their own commands a0 or a2 and up. If the
    // exchange itself fails, the error text is returned in place of a reply; it lacks the "a1 OK"
    // or "a1 NO" prefix, so the caller's check fails and does not mistake it for an answer.
    auto reply =
        client.imap("a1", "LOGIN " + imap_quote(user.name) + " " + imap_quote(user.password));
    return reply ? reply->back() : reply.error();
  }

  static std::optional<DovecotServer> server_;
};
std::optional<DovecotServer> DovecotIntegration::server_;

TEST_F(DovecotIntegration, LogsInAfterStartTls) {
  KIV_ASSIGN(client, WireClient::connect(server_->host(), server_->plain_port()));
  KIV_ASSIGN(greeting, client->read_line());
  EXPECT_TRUE(greeting->starts_with("* OK [CAPABILITY ")) << *greeting;
  EXPECT_NE(greeting->find(" STARTTLS"), std::string::npos) << *greeting;
  KIV_ASSIGN(starttls, client->imap("a0", "STARTTLS"));
  ASSERT_TRUE(starttls->back().starts_with("a0 OK")) << joined(*starttls);
  // The handshake may start only after the tagged OK, on the same connection. IMAP sends no second
  // greeting after STARTTLS, so LOGIN follows directly.
  KIV_ASSIGN(tls, client->start_tls(server_->ca_file(), "localhost"));
  EXPECT_TRUE(client->tls());
  EXPECT_TRUE(login(*client, server_->user()).starts_with("a1 OK")) << server_->log();
}

TEST_F(DovecotIntegration, LogsInOverImplicitTlsVerifiedByIpAddress) {
  KIV_ASSIGN(client, WireClient::connect(server_->host(), server_->tls_port()));
  KIV_ASSIGN(tls, client->start_tls(server_->ca_file(), "127.0.0.1"));
  KIV_ASSIGN(greeting, client->read_line());
  EXPECT_TRUE(greeting->starts_with("* OK ")) << *greeting;
  EXPECT_TRUE(login(*client, server_->user(1)).starts_with("a1 OK")) << server_->log();
}

TEST_F(DovecotIntegration, RefusesWrongPasswordAndWrongCertificateName) {
  KIV_ASSIGN(plain, WireClient::connect(server_->host(), server_->plain_port()));
  KIV_ASSIGN(greeting, plain->read_line());
  // NO is the server's refusal of the credentials; a syntax error would be answered with BAD and
  // fail this check.
  EXPECT_TRUE(login(*plain, {server_->user().name, "wrong"}).starts_with("a1 NO"));

  KIV_ASSIGN(tls, WireClient::connect(server_->host(), server_->tls_port()));
  // The CA is the right one and only the name is foreign, so the name check alone should stop the
  // handshake. The error text below confirms that cause.
  auto handshake = tls->start_tls(server_->ca_file(), "mail.example.test");
  ASSERT_FALSE(handshake);
  EXPECT_NE(handshake.error().find("hostname mismatch"), std::string::npos) << handshake.error();
}

TEST_F(DovecotIntegration, PlainOnlyListenerOffersNoStartTls) {
  KIV_ASSIGN(client, WireClient::connect(server_->plain_only_host(), server_->plain_only_port()));
  KIV_ASSIGN(greeting, client->read_line());
  EXPECT_TRUE(greeting->starts_with("* OK [CAPABILITY ")) << *greeting;
  EXPECT_EQ(greeting->find("STARTTLS"), std::string::npos) << *greeting;
  // A client may send STARTTLS even where it is not advertised, so the command itself must be
  // refused too.
  KIV_ASSIGN(starttls, client->imap("a0", "STARTTLS"));
  EXPECT_FALSE(starttls->back().starts_with("a0 OK")) << joined(*starttls);
}

TEST_F(DovecotIntegration, SeededMessagesAreServedWithFlagsAndCapabilities) {
  const std::string message =
      "From: Alice <alice@example.test>\r\nTo: bob@example.test\r\n"
      "Subject: Seeded\r\nMessage-ID: <seed-1@example.test>\r\n\r\nHello, Bob.\r\n";
  const auto& bob = server_->user(1);
  // The same bytes are stored twice, once with flags and a date and once with neither, so the UIDs
  // are what tells the two copies apart.
  KIV_ASSIGN(uids,
             server_->append(bob.name, "Projects/2024",
                             {{message, {"\\Seen", "\\Flagged"}, "17-Jul-2024 09:30:00 +0000"},
                              {message, {}, ""}}));
  ASSERT_EQ(uids->size(), 2u);
  EXPECT_EQ((*uids)[1], (*uids)[0] + 1);

  KIV_ASSIGN(client, WireClient::connect(server_->host(), server_->plain_port()));
  KIV_ASSIGN(greeting, client->read_line());
  ASSERT_TRUE(login(*client, bob).starts_with("a1 OK"));
  KIV_ASSIGN(caps, client->imap("a2", "CAPABILITY"));
  // The untagged CAPABILITY line comes first and the tagged completion last, hence the lookup in
  // front().
  for (const char* capability : {" IDLE", " MOVE", " UIDPLUS", " ID", " CONDSTORE"}) {
    EXPECT_NE(caps->front().find(capability), std::string::npos) << capability;
  }
  KIV_ASSIGN(list, client->imap("a3", "LIST \"\" \"*\""));
  EXPECT_NE(joined(*list).find("\\Sent"), std::string::npos) << joined(*list);
  KIV_ASSIGN(select, client->imap("a4", "SELECT \"Projects/2024\""));
  ASSERT_TRUE(select->back().starts_with("a4 OK")) << joined(*select);
  // Asks for the first copy, the one stored with flags and a date. The size must equal
  // message.size(), with each CRLF counted as two bytes, so a change of line endings in storage
  // would show.
  KIV_ASSIGN(fetch, client->imap("a5", "UID FETCH " + std::to_string((*uids)[0]) +
                                           " (FLAGS INTERNALDATE RFC822.SIZE)"));
  std::string lines = joined(*fetch);
  EXPECT_NE(lines.find("\\Flagged"), std::string::npos) << lines;
  EXPECT_NE(lines.find("17-Jul-2024 09:30:00 +0000"), std::string::npos) << lines;
  EXPECT_NE(lines.find("RFC822.SIZE " + std::to_string(message.size())), std::string::npos)
      << lines;

  // Looks at the mailbox by a second route, without the IMAP session, and expects the UID of the
  // copy that was not fetched above.
  KIV_ASSIGN(search, server_->doveadm({"search", "-u", bob.name, "mailbox", "Projects/2024"}));
  EXPECT_NE(search->find(std::to_string((*uids)[1])), std::string::npos) << *search;
}

TEST(DovecotOptionsIntegration, DroppedCapabilityIsNotAdvertised) {
  DovecotOptions options;
  options.drop_capabilities = {"MOVE"};
  options.special_use_mailboxes = false;
  KIV_ASSIGN(server, DovecotServer::start(options));
  KIV_ASSIGN(client, WireClient::connect(server->host(), server->plain_port()));
  KIV_ASSIGN(greeting, client->read_line());
  KIV_ASSIGN(login, client->imap("a1", "LOGIN " + imap_quote(server->user().name) + " " +
                                           imap_quote(server->user().password)));
  ASSERT_TRUE(login->back().starts_with("a1 OK")) << joined(*login);
  // The capability list is taken from the tagged LOGIN reply. Finding UIDPLUS in it shows that a
  // list was sent at all; otherwise the missing MOVE would prove nothing.
  EXPECT_EQ(login->back().find(" MOVE"), std::string::npos) << login->back();
  EXPECT_NE(login->back().find(" UIDPLUS"), std::string::npos) << login->back();
}

TEST(DovecotOptionsIntegration, StartFailureReportsTheServersOwnWords) {
  DovecotOptions options;
  // The made-up setting name can reach the error only if start() passes on what the server said
  // about its configuration, so a general "did not start" text would not pass.
  options.extra_config = "no_such_setting = 1\n";
  auto server = DovecotServer::start(options);
  ASSERT_FALSE(server);
  EXPECT_NE(server.error().find("no_such_setting"), std::string::npos) << server.error();
}

// The server is shared and its received messages add up over the suite. Just one test delivers a
// message, and that test expects a count of exactly one, so another delivering test here would
// have to take this into account.
class SmtpIntegration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SmtpOptions options;
    options.reject_recipients = {"nobody@example.test"};
    auto started = SmtpServer::start(options);
    ASSERT_TRUE(started) << started.error();
    server_.emplace(std::move(*started));
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "no server";
  }

  // Sends one message on an open, authenticated session; returns the DATA
  // reply or the first refusal.
  static std::string send_message(WireClient& client, const std::string& from,
                                  const std::string& to, const std::string& body) {
    // MAIL and RCPT succeed with 250 and DATA with 354; any other reply ends the attempt. No RSET
    // follows a refusal, so after a refused RCPT the transaction is still open, which is why the
    // refused recipient comes last on its connection. DATA is wrapped in std::string because the
    // braced list needs one element type.
    for (std::string command :
         {"MAIL FROM:<" + from + "> BODY=8BITMIME", "RCPT TO:<" + to + ">", std::string("DATA")}) {
      auto reply = client.smtp(command);
      if (!reply) return reply.error();
      if (!reply->back().starts_with("250") && !reply->back().starts_with("354")) {
        return reply->back();
      }
    }
    // Only the final dot line is added here. The body must therefore end in CRLF already, and the
    // caller must have doubled the leading dots of its lines.
    if (auto sent = client.send(body + ".\r\n"); !sent) return sent.error();
    // The empty command collects the reply to the body, just as it collects the greeting at the
    // start of a session.
    auto reply = client.smtp("");
    return reply ? reply->back() : reply.error();
  }

  static std::optional<SmtpServer> server_;
};
std::optional<SmtpServer> SmtpIntegration::server_;

TEST_F(SmtpIntegration, StartTlsThenAuthPlainDeliversMessage) {
  KIV_ASSIGN(client, WireClient::connect(server_->host(), server_->plain_port()));
  KIV_ASSIGN(greeting, client->smtp(""));
  EXPECT_TRUE(greeting->back().starts_with("220 ")) << greeting->back();
  KIV_ASSIGN(ehlo, client->smtp("EHLO client.example.test"));
  std::string offered = joined(*ehlo);
  for (const char* keyword : {"STARTTLS", "8BITMIME", "SMTPUTF8"}) {
    EXPECT_NE(offered.find(keyword), std::string::npos) << keyword << " in\n" << offered;
  }
  // AUTH must be absent while the connection is in the clear, so that a client is not invited to
  // send its password unencrypted.
  EXPECT_EQ(offered.find("AUTH"), std::string::npos) << "AUTH before TLS:\n" << offered;
  KIV_ASSIGN(starttls, client->smtp("STARTTLS"));
  ASSERT_TRUE(starttls->back().starts_with("220")) << starttls->back();
  KIV_ASSIGN(tls, client->start_tls(server_->ca_file(), "localhost"));
  // What was learned from the first EHLO no longer counts after the handshake, so the client asks
  // again; only now is AUTH offered.
  KIV_ASSIGN(ehlo2, client->smtp("EHLO client.example.test"));
  EXPECT_NE(joined(*ehlo2).find("AUTH LOGIN PLAIN"), std::string::npos) << joined(*ehlo2);
  const auto& user = server_->user();
  // AUTH PLAIN carries an authorization identity, the user and the password, separated by NUL
  // bytes; the first is left empty. The explicit length of 1 is needed because a plain "\0"
  // literal would convert to an empty string and lose the separator.
  KIV_ASSIGN(auth, client->smtp("AUTH PLAIN " + base64(std::string("\0", 1) + user.name +
                                                       std::string("\0", 1) + user.password)));
  ASSERT_TRUE(auth->back().starts_with("235")) << auth->back();

  // The literal is split before the "e" because a hex escape takes in every hex digit that
  // follows, so "\x9fe" would be read as one escape. The line "..leading dot" is already stuffed
  // for sending and must arrive as ".leading dot".
  const std::string body =
      "From: alice@example.test\r\nTo: bob@example.test\r\nSubject: Gr\xc3\xbc\xc3\x9f"
      "e\r\n\r\n..leading dot\r\nUmlaut \xc3\xa4\r\n";
  EXPECT_TRUE(send_message(*client, user.name, "bob@example.test", body).starts_with("250"));
  std::string refused = send_message(*client, user.name, "nobody@example.test", body);
  EXPECT_TRUE(refused.starts_with("550")) << refused;

  // Two sends were tried, but the second stopped at RCPT before any data went out, so exactly one
  // message is expected.
  KIV_ASSIGN(received, server_->wait_for_messages(1));
  ASSERT_EQ(received->size(), 1u);
  const ReceivedMessage& got = received->front();
  EXPECT_EQ(got.mail_from, user.name);
  EXPECT_EQ(got.rcpt_to, std::vector<std::string>{"bob@example.test"});
  EXPECT_EQ(got.mail_options, std::vector<std::string>{"BODY=8BITMIME"});
  EXPECT_EQ(got.auth_user, user.name);
  EXPECT_EQ(got.helo, "client.example.test");
  EXPECT_TRUE(got.tls);
  // Dot-unstuffed, byte for byte.
  EXPECT_EQ(got.data,
            "From: alice@example.test\r\nTo: bob@example.test\r\nSubject: Gr\xc3\xbc\xc3\x9f"
            "e\r\n\r\n.leading dot\r\nUmlaut \xc3\xa4\r\n");
}

TEST_F(SmtpIntegration, ImplicitTlsAuthLoginAndRefusedPassword) {
  KIV_ASSIGN(client, WireClient::connect(server_->host(), server_->tls_port()));
  KIV_ASSIGN(tls, client->start_tls(server_->ca_file(), "127.0.0.1"));
  KIV_ASSIGN(greeting, client->smtp(""));
  EXPECT_TRUE(greeting->back().starts_with("220 ")) << greeting->back();
  KIV_ASSIGN(ehlo, client->smtp("EHLO client.example.test"));
  // The session is encrypted already, so STARTTLS must not be offered again.
  EXPECT_EQ(joined(*ehlo).find("STARTTLS"), std::string::npos) << joined(*ehlo);
  const auto& user = server_->user();
  // The refused password must leave the session usable: the AUTH LOGIN exchange below goes on over
  // the same connection.
  KIV_ASSIGN(wrong, client->smtp("AUTH PLAIN " + base64(std::string("\0", 1) + user.name +
                                                        std::string("\0", 1) + "wrong")));
  EXPECT_TRUE(wrong->back().starts_with("535")) << wrong->back();
  // AUTH LOGIN asks in two steps, each with a 334: first for the user name, then for the password,
  // both sent in base64. Only the second answer brings the final 235.
  KIV_ASSIGN(step1, client->smtp("AUTH LOGIN"));
  EXPECT_TRUE(step1->back().starts_with("334")) << step1->back();
  KIV_ASSIGN(step2, client->smtp(base64(user.name)));
  EXPECT_TRUE(step2->back().starts_with("334")) << step2->back();
  KIV_ASSIGN(step3, client->smtp(base64(user.password)));
  EXPECT_TRUE(step3->back().starts_with("235")) << step3->back();
}

TEST(SmtpOptionsIntegration, WithoutEightBitNeitherExtensionIsOffered) {
  SmtpOptions options;
  // One switch takes away both extensions, since SMTPUTF8 depends on 8BITMIME.
  options.eight_bit = false;
  KIV_ASSIGN(server, SmtpServer::start(options));
  KIV_ASSIGN(client, WireClient::connect(server->host(), server->plain_port()));
  KIV_ASSIGN(greeting, client->smtp(""));
  KIV_ASSIGN(ehlo, client->smtp("EHLO client.example.test"));
  EXPECT_EQ(joined(*ehlo).find("8BITMIME"), std::string::npos) << joined(*ehlo);
  EXPECT_EQ(joined(*ehlo).find("SMTPUTF8"), std::string::npos) << joined(*ehlo);
  // Using the parameter without the offer must be refused with 555, so a client that ignores the
  // EHLO reply is caught.
  KIV_ASSIGN(mail, client->smtp("MAIL FROM:<alice@example.test> BODY=8BITMIME"));
  EXPECT_TRUE(mail->back().starts_with("555")) << mail->back();
}

// The status line a CONNECT to host:port gets from the proxy.
std::string connect_status(const HttpProxy& proxy, const std::string& host, uint16_t port,
                           const std::string& extra_headers = "") {
  // Failures come back as their error text, which is not a status line. The client is closed on
  // return, so this serves to read the proxy's verdict and not to use the tunnel.
  auto client = WireClient::connect(proxy.host(), proxy.port());
  if (!client) return client.error();
  std::string target = host + ":" + std::to_string(port);
  // The last CRLF is the blank line that ends the head, so extra_headers must be whole lines, each
  // with its own CRLF. When it is empty, the request ends right after the Host line.
  auto sent = client->send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n" +
                           extra_headers + "\r\n");
  if (!sent) return sent.error();
  auto status = client->read_line();
  return status ? *status : status.error();
}

TEST(HttpProxyIntegration, ConnectTunnelsToImapAndOnlyToAllowedPorts) {
  DovecotOptions imap_options;
  imap_options.special_use_mailboxes = false;
  KIV_ASSIGN(imap, DovecotServer::start(imap_options));
  HttpProxyOptions proxy_options;
  // Only the TLS port is allowed; the plain port of the same server serves below as the forbidden
  // target.
  proxy_options.connect_ports = {imap->tls_port()};
  KIV_ASSIGN(proxy, HttpProxy::start(proxy_options));

  KIV_ASSIGN(client, WireClient::connect(proxy->host(), proxy->port()));
  std::string target = "127.0.0.1:" + std::to_string(imap->tls_port());
  ASSERT_TRUE(client->send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
  // The head is read up to and including its blank line, because the next bytes on this connection
  // belong to the TLS handshake inside the tunnel.
  KIV_ASSIGN(head, client->read_until([](std::string_view line) { return line.empty(); }));
  ASSERT_TRUE(head->front().starts_with("HTTP/1.")) << joined(*head);
  EXPECT_NE(head->front().find(" 200 "), std::string::npos) << joined(*head) << proxy->log();
  // The handshake is checked against the IMAP server's own CA, which shows that the tunnel ends at
  // that server and not at the proxy.
  KIV_ASSIGN(tls, client->start_tls(imap->ca_file(), "localhost"));
  KIV_ASSIGN(greeting, client->read_line());
  EXPECT_TRUE(greeting->starts_with("* OK ")) << *greeting;

  // Host and server are the same as before and the plain port is listening, so the port rule is
  // what the 403 reports.
  EXPECT_NE(connect_status(*proxy, "127.0.0.1", imap->plain_port()).find(" 403 "),
            std::string::npos);
}

TEST(HttpProxyIntegration, BasicAuthIsRequiredWhenConfigured) {
  HttpProxyOptions options;
  options.basic_auth = {{"proxyuser", "proxypass"}};
  KIV_ASSIGN(proxy, HttpProxy::start(options));
  // A live server stands behind the proxy, so the accepted request can really connect and earn its
  // 200.
  KIV_ASSIGN(target, SmtpServer::start());
  EXPECT_NE(connect_status(*proxy, "127.0.0.1", target->plain_port()).find(" 407 "),
            std::string::npos);
  // Same target as above, with the credentials as the only difference, so they alone turn the 407
  // into a 200.
  EXPECT_NE(connect_status(*proxy, "127.0.0.1", target->plain_port(),
                           "Proxy-Authorization: Basic " + base64("proxyuser:proxypass") + "\r\n")
                .find(" 200 "),
            std::string::npos)
      << proxy->log();
}

}  // namespace
}  // namespace kiv::testing
