// The IMAP client against a real Dovecot: logins over both TLS modes,
// refusals, name checks, the CONNECT tunnel through tinyproxy and sessions
// reused from the map.
#include <gtest/gtest.h>

#include "mail-imap/backend.h"
#include "mail-imap/connection.h"
#include "mail-imap/tests/client_test_support.h"
#include "tests/support/servers/dovecot_server.h"
#include "tests/support/servers/http_proxy.h"

namespace kiv::imap {
namespace {

using mail::MailError;
using mail::MailErrorClass;
using testing::await_task;
using testing::frame_command;

// Fixture with one Dovecot and one HTTP proxy shared by the suite, since starting them for each
// test would be slow. Sessions do not carry over: each test creates its own pool and, where it
// needs one, its own backend. The account helpers differ in port and TLS mode and have separate
// default ids, so both can hold a session in one pool.
class ImapDovecotIntegration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kiv::testing::DovecotOptions server_options;
    // 8-bit text may not stand in a quoted string: this password needs a literal.
    server_options.users.push_back(
        {"carol@example.test", "p\xC3\xA4sswort-\xE5\xAF\x86\xE7\xA0\x81"});
    auto server = kiv::testing::DovecotServer::start(server_options);
    ASSERT_TRUE(server) << server.error();
    server_.emplace(std::move(*server));
    auto proxy = kiv::testing::HttpProxy::start();
    ASSERT_TRUE(proxy) << proxy.error();
    proxy_.emplace(std::move(*proxy));
  }
  static void TearDownTestSuite() {
    proxy_.reset();
    server_.reset();
  }
  void SetUp() override { mail::set_network_proxy(std::nullopt); }
  // Cleared afterwards as well, so that a proxy set here does not reach tests of another fixture
  // in the same process.
  void TearDown() override { mail::set_network_proxy(std::nullopt); }

  static ImapClientOptions options() {
    ImapClientOptions o;
    o.tls = *platform::TlsConfig::with_trust_anchors(server_->ca_file());
    return o;
  }
  static AccountConfig tls_account(std::string id = "acct-tls") {
    return testing::imap_account(std::move(id), "localhost", server_->tls_port(), TlsMode::ssl);
  }
  static AccountConfig starttls_account(std::string id = "acct-starttls") {
    return testing::imap_account(std::move(id), "localhost", server_->plain_port(),
                                 TlsMode::startTls);
  }
  static void set_proxy(const std::string& url) {
    auto parsed = mail::parse_proxy_url(url);
    // Two layers: the outer one says whether the URL could be parsed, the inner one whether it
    // names a proxy at all. Both must hold before the double dereference below.
    ASSERT_TRUE(parsed && *parsed);
    mail::set_network_proxy(**parsed);
  }

  static inline std::optional<kiv::testing::DovecotServer> server_;
  static inline std::optional<kiv::testing::HttpProxy> proxy_;
  platform::AsyncRuntime rt_{{.workers = 2}};
};

TEST_F(ImapDovecotIntegration, PasswordLoginOverImplicitTlsAndStartTlsAndReuse) {
  auto pool = create_imap_session_pool(options());
  ImapBackend backend(pool, rt_);
  const auto& user = server_->user();
  for (const AccountConfig& account : {tls_account(), starttls_account()}) {
    SCOPED_TRACE(account.id);
    auto login = backend.imap_login(account, user.name, user.password);
    ASSERT_TRUE(login) << mail::format_mail_error(login.error()) << "\n" << server_->log();
    EXPECT_TRUE(backend.has_usable_session(account));
    // Two operations on the one pooled session: the tags go on counting.
    auto first = await_task(rt_, frame_command(backend, account.id, "NOOP"));
    auto second = await_task(rt_, frame_command(backend, account.id, "SELECT INBOX"));
    ASSERT_TRUE(first && second);
    // Both modes arrive at a2 by different ways. With implicit TLS, a0 is the identification and
    // a1 the LOGIN. With STARTTLS, a1 is used once in plain text, then the client starts afresh
    // and LOGIN is a1 again.
    EXPECT_EQ(*first, "a2");
    EXPECT_EQ(*second, "a3");
    EXPECT_TRUE(await_task(rt_, backend.close(account.id)));
    EXPECT_FALSE(backend.has_session(account.id));
  }
}

TEST_F(ImapDovecotIntegration, EightBitPasswordLogsIn) {
  ImapBackend backend(create_imap_session_pool(options()), rt_);
  // The account added in SetUpTestSuite, whose password is not ASCII.
  const auto& user = server_->user(2);
  auto login = backend.imap_login(tls_account("acct-8bit"), user.name, user.password);
  ASSERT_TRUE(login) << mail::format_mail_error(login.error()) << "\n" << server_->log();
  EXPECT_TRUE(await_task(rt_, frame_command(backend, "acct-8bit", "NOOP")));
  // The wrong password is the right one plus one more 8-bit character, so it takes the literal
  // path too. Its refusal shows that the server compares the whole literal.
  auto wrong = backend.imap_login(tls_account("acct-8bit"), user.name, user.password + "\xC3\xA4");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(mail::classify_mail_error(wrong.error()), MailErrorClass::AuthFailed);
}

TEST_F(ImapDovecotIntegration, WrongPasswordIsAuthFailedWithItsMessage) {
  auto pool = create_imap_session_pool(options());
  for (const AccountConfig& account : {tls_account(), starttls_account()}) {
    auto login = imap_login(*pool, account, server_->user().name, "wrong-password");
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error().kind, mail::MailErrorKind::Auth) << login.error().detail;
    auto cls = classify_mail_error(login.error());
    // The code and the message shown to the user are compared word for word, so a changed wording
    // has to be changed here too.
    EXPECT_EQ(mail::mail_error_class_code(cls), "AUTH_FAILED");
    EXPECT_EQ(mail::mail_error_class_message(cls),
              "登录失败：请检查密码/授权码，或确认已开启 IMAP/SMTP 服务。");
  }
}

// Dovecot refuses STARTTLS there with "TLS support isn't enabled": a TLS
// error, and since the text does not say "required" its class is the
// handshake failure. Nothing is sent in the clear after the refusal.
TEST_F(ImapDovecotIntegration, PlainOnlyListenerIsRefusedAsATlsFailure) {
  auto pool = create_imap_session_pool(options());
  // This listener has its own host as well as its own port, so "localhost" from the other helpers
  // does not fit.
  AccountConfig account = testing::imap_account("acct-plain", server_->plain_only_host(),
                                                server_->plain_only_port(), TlsMode::startTls);
  auto login = imap_login(*pool, account, server_->user().name, server_->user().password);
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().kind, mail::MailErrorKind::Tls) << login.error().detail;
  // "Bad Response" means the server answered STARTTLS with BAD and not NO.
  EXPECT_TRUE(login.error().detail.starts_with("starttls failed: Bad Response: "))
      << login.error().detail;
  EXPECT_EQ(classify_mail_error(login.error()), MailErrorClass::TlsHandshakeFailed);
}

// Implicit TLS on a port that greets in plain text: the handshake fails,
// and that is a TLS failure, not a plain network error.
TEST_F(ImapDovecotIntegration, ImplicitTlsOnAPlainPortIsAHandshakeFailure) {
  auto pool = create_imap_session_pool(options());
  for (uint16_t port : {server_->plain_port(), server_->plain_only_port()}) {
    AccountConfig account =
        testing::imap_account("acct-wrong-port", "localhost", port, TlsMode::ssl);
    // Of the two ports only the plain-only one needs another host; the normal plain port stays on
    // localhost.
    if (port == server_->plain_only_port()) account.imapHost = server_->plain_only_host();
    auto login = imap_login(*pool, account, server_->user().name, server_->user().password);
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error().kind, mail::MailErrorKind::Tls) << login.error().detail;
    EXPECT_TRUE(login.error().detail.starts_with("handshake failed: ")) << login.error().detail;
    EXPECT_EQ(classify_mail_error(login.error()), MailErrorClass::TlsHandshakeFailed);
  }
}

TEST_F(ImapDovecotIntegration, CertificateForAnotherNameIsRefused) {
  auto other = kiv::testing::OwnedTestCa::create("kiv-other-cert", "DNS:mail.other.test");
  ASSERT_TRUE(other) << other.error();
  kiv::testing::DovecotOptions with_other;
  with_other.ca = *other;
  auto server = kiv::testing::DovecotServer::start(with_other);
  ASSERT_TRUE(server) << server.error();
  ImapClientOptions o;
  // The client trusts the CA behind this certificate, so the chain is in order and the host name
  // is left as the reason for refusal.
  o.tls = *platform::TlsConfig::with_trust_anchors(other->ca_file);
  auto pool = create_imap_session_pool(o);
  // The certificate names only mail.other.test. A different host name, a bare IP address and a
  // handshake begun through STARTTLS must all be refused.
  for (auto [host, port, mode] :
       {std::tuple{"localhost", server->tls_port(), TlsMode::ssl},
        std::tuple{"127.0.0.1", server->tls_port(), TlsMode::ssl},
        std::tuple{"localhost", server->plain_port(), TlsMode::startTls}}) {
    SCOPED_TRACE(host);
    auto login = imap_login(*pool, testing::imap_account("acct", host, port, mode),
                            server->user().name, server->user().password);
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error().kind, mail::MailErrorKind::Tls) << login.error().detail;
    EXPECT_NE(login.error().detail.find("certificate"), std::string::npos) << login.error().detail;
    // The class is compared for implicit TLS only. The STARTTLS case is held to the error kind and
    // the word "certificate".
    if (mode == TlsMode::ssl) {
      EXPECT_EQ(classify_mail_error(login.error()), MailErrorClass::TlsHandshakeFailed);
    }
  }
}

TEST_F(ImapDovecotIntegration, ProxiedSessionsFollowTheProxySetting) {
  auto pool = create_imap_session_pool(options());
  ImapBackend backend(pool, rt_);
  AccountConfig proxied = tls_account("acct-proxied");
  proxied.useProxy = true;
  AccountConfig direct = starttls_account("acct-direct");

  // No proxy is set yet. An account that asks for one must fail and not quietly connect directly.
  auto unconfigured = backend.imap_login(proxied, server_->user().name, server_->user().password);
  ASSERT_FALSE(unconfigured);
  EXPECT_EQ(unconfigured.error(), MailError::mail_proxy_not_configured());

  set_proxy(proxy_->url());
  // The direct account also logs in while a proxy is set; its own useProxy flag keeps it off that
  // route.
  for (const AccountConfig& account : {proxied, direct}) {
    auto login = backend.imap_login(account, server_->user().name, server_->user().password);
    ASSERT_TRUE(login) << mail::format_mail_error(login.error()) << "\n" << proxy_->log();
  }
  EXPECT_TRUE(await_task(rt_, frame_command(backend, proxied.id, "NOOP")));
  EXPECT_TRUE(backend.has_usable_session(proxied));

  // Another proxy: the proxied session is stale, the direct one is not.
  set_proxy(proxy_->url() + "/");  // the same proxy: nothing changes
  EXPECT_TRUE(backend.has_usable_session(proxied));
  // The same proxy on the same port under another host name. Routes are compared by their parsed
  // address and not by where they lead, so this counts as a change, while the trailing slash above
  // did not.
  set_proxy("http://localhost:" + std::to_string(proxy_->port()));
  EXPECT_FALSE(backend.has_usable_session(proxied));
  // has_session() also answers false for a stale session, but it does not remove the entry: the
  // next command still finds it.
  EXPECT_FALSE(backend.has_session(proxied.id));
  EXPECT_TRUE(backend.has_session(direct.id));
  EXPECT_TRUE(backend.has_usable_session(direct));
  AccountConfig direct_now_proxied = direct;
  direct_now_proxied.useProxy = true;
  // The route is worked out from the account as passed in. A session opened directly does not
  // serve the same id once the account asks for the proxy.
  EXPECT_FALSE(backend.has_usable_session(direct_now_proxied));

  // The first command after the change finds the stale entry, reports the changed route and drops
  // the entry. The second finds nothing and gets the plain "not established" error, so a caller
  // sees the route error once.
  auto changed = await_task(rt_, frame_command(backend, proxied.id, "NOOP"));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), MailError::network("IMAP network route changed during operation"));
  auto gone = await_task(rt_, frame_command(backend, proxied.id, "NOOP"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), MailError::not_found("session not established; call login first"));
  // Asking about the account with its flag switched did not disturb the direct session, which
  // still works.
  EXPECT_TRUE(await_task(rt_, frame_command(backend, direct.id, "NOOP")));
  backend.logout(direct.id);
}

}  // namespace
}  // namespace kiv::imap
