// XOAUTH2 against Dovecot's oauth2 passdb: an access token refreshed at a
// loopback stand-in of Google's token endpoint logs the account in, because
// the introspection endpoint Dovecot asks vouches for it; the session
// preparation logs OAuth accounts in the same way, after the Gmail gate.
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

#include "app/accounts/oauth.h"
#include "app/sync/engine.h"
#include "app/tests/sync/run_task.h"
#include "app/tests/sync/sync_harness.h"
#include "mail-core/oauth_token.h"
#include "platform/tcp_stream.h"
#include "tests/support/servers/dovecot_server.h"
#include "tests/support/servers/token_introspection.h"

namespace kiv::app::sync {
namespace {

using mail::MailError;
using testing::run_task;
using testing::SyncHarness;

// One address serves as the Dovecot user, the login of the test accounts and the owner the
// introspection endpoint names for a token. Dovecot can only match a token to the mailbox while
// these agree.
constexpr std::string_view kOliveAddress = "olive@example.test";

// Google's token endpoint as a refresh sees it, over TLS on 127.0.0.1: each
// refresh-token grant gets a new access token, which the introspection
// endpoint then vouches for.
class TokenEndpointFake {
 public:
  // The handler is registered and the port bound before the thread starts to listen, so port_ is
  // known once the constructor returns. The handler keeps a reference to `vouch`, which must
  // therefore outlive this object.
  TokenEndpointFake(const kiv::testing::TestCa& ca, kiv::testing::TokenIntrospectionServer& vouch)
      : server_(ca.server_cert.c_str(), ca.server_key.c_str()) {
    server_.Post("/token", [this, &vouch](const httplib::Request& request,
                                          httplib::Response& response) {
      std::string token;
      {
        // Handlers run on the server's own threads while the test reads through bodies() and
        // hosts(). The token's number is the count after this request was added, so the first
        // refresh gets "xoauth-token-1".
        std::lock_guard held(mutex_);
        bodies_.push_back(request.body);
        hosts_.push_back(request.get_header_value("Host"));
        token = "xoauth-token-" + std::to_string(bodies_.size());
      }
      // Granted before the response is written, so the client never holds a token that the
      // introspection endpoint does not know yet.
      vouch.grant(token, std::string(kOliveAddress));
      json::Value answer{{"access_token", token}, {"expires_in", 3600}, {"token_type", "Bearer"}};
      response.set_content(json::write_ordered(answer), "application/json");
    });
    port_ = static_cast<std::uint16_t>(server_.bind_to_any_port("127.0.0.1"));
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits for the listening thread, at most 500 rounds of 10 ms, about 5 seconds.
    for (int i = 0; i < 500 && !server_.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // stop() makes listen_after_bind return, which lets the join finish. The join has to come before
  // the members go, because the thread uses server_ and destroying a joinable std::thread ends the
  // program.
  ~TokenEndpointFake() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // The HTTPS token client of the program, its connection led here.
  mail::HttpsTokenTransport transport(const std::filesystem::path& ca_file) const {
    // Only the test's own CA is given as trust anchor, and only the connection is redirected: the
    // callback ignores the host and port it is asked for and dials the loopback port. The request
    // itself still names Google's host, which the hosts() check relies on. The port is captured by
    // value, so the callback holds no pointer to this object.
    mail::TokenTransportOptions options;
    options.tls = *platform::TlsConfig::with_trust_anchors(ca_file);
    options.connect = [port = port_](const std::optional<platform::ProxyEndpoint>& proxy,
                                     std::string_view, std::uint16_t) {
      return platform::open_proxy_tunnel(proxy, "127.0.0.1", port);
    };
    return mail::HttpsTokenTransport(false, std::move(options));
  }
  std::vector<std::string> bodies() const {
    std::lock_guard held(mutex_);
    return bodies_;
  }
  std::vector<std::string> hosts() const {
    std::lock_guard held(mutex_);
    return hosts_;
  }

 private:
  httplib::SSLServer server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  // Mutable so that the const readers can lock it; they return copies, which stay valid while
  // further requests arrive.
  mutable std::mutex mutex_;
  std::vector<std::string> bodies_;
  std::vector<std::string> hosts_;
};

// The CA, the introspection endpoint and Dovecot are started once and shared by the tests; the
// harness and the token endpoint are new for each test. The log of asked tokens thus carries over
// from one test to the next, so tests look at its last entry or compare its size before and after,
// while bodies() starts out empty.
class XOAuth2Integration : public ::testing::Test {
 protected:
  // Order matters: the CA comes first because Dovecot's options take it, and the introspection
  // endpoint second because Dovecot needs its URL. A failed ASSERT returns at once and leaves the
  // later pointers null, which the deletes in TearDownTestSuite accept.
  static void SetUpTestSuite() {
    // The last name lets the token endpoint's certificate match the host that a refresh asks for,
    // although the connection ends on 127.0.0.1.
    auto ca = kiv::testing::OwnedTestCa::create(
        "kiv-xoauth2-ca", "DNS:localhost,IP:127.0.0.1,DNS:oauth2.googleapis.com");
    ASSERT_TRUE(ca) << ca.error();
    ca_ = new kiv::testing::OwnedTestCa(std::move(*ca));
    auto vouch = kiv::testing::TokenIntrospectionServer::start();
    ASSERT_TRUE(vouch) << vouch.error();
    introspection_ = vouch->release();
    kiv::testing::DovecotOptions options;
    options.users = {{std::string(kOliveAddress), "olive-password"}};
    options.ca = *ca_;
    options.oauth2_introspection_url = introspection_->url();
    auto server = kiv::testing::DovecotServer::start(options);
    ASSERT_TRUE(server) << server.error();
    dovecot_ = new kiv::testing::DovecotServer(std::move(*server));
  }
  // Reverse order of the start, so Dovecot is gone before the endpoint it asks.
  static void TearDownTestSuite() {
    delete dovecot_;
    delete introspection_;
    delete ca_;
  }

  void SetUp() override {
    harness_.emplace(ca_->ca_file);
    endpoint_.emplace(*ca_, *introspection_);
  }
  // The harness, whose runtime runs the client side, goes before the token endpoint that its
  // requests are led to.
  void TearDown() override {
    harness_.reset();
    endpoint_.reset();
  }

  // Starts from a password account for Dovecot's TLS port and turns it into an OAuth one. The
  // slash in the client id is there to be escaped: the refresh body must show it as "%2F".
  static mail::AccountConfig oauth_account(std::string id, mail::OAuthProvider provider) {
    auto a =
        testing::loopback_account(std::move(id), std::string(kOliveAddress), dovecot_->tls_port());
    a.authMethod = mail::AuthMethod::oAuth2;
    a.oauth = mail::OAuthMeta{provider, "kiv-client/1", {}};
    return a;
  }

  // Logs in with exactly the token given, past the token cache and the Gmail gate. The job owns
  // copies of the account and the token because it runs on the blocking pool; `imap` is a
  // reference into the harness. There are two layers of result: the outer one says whether the
  // task answered at all, the inner one is the login's own.
  std::expected<void, MailError> xoauth2_login(const mail::AccountConfig& account,
                                               std::string token) {
    auto& imap = *h().state().imap;
    auto job = [&imap, account, token = std::move(token)] {
      return imap.imap_authenticate_xoauth2(account, account.email, token);
    };
    auto done = run_task(h().runtime(), imap.runtime().blocking(std::move(job)));
    return done ? std::move(*done) : std::unexpected(MailError::internal("no answer"));
  }

  // Takes no token, unlike xoauth2_login: the session preparation has to find one itself, so the
  // gate, the cache and the refresh are all in play.
  std::expected<void, MailError> prepare(const mail::AccountConfig& account) {
    auto done =
        run_task(h().runtime(), ensure_imap_session("", h().state(), *h().state().imap, account));
    return done ? std::move(*done) : std::unexpected(MailError::internal("no answer"));
  }

  SyncHarness& h() { return *harness_; }

  static kiv::testing::OwnedTestCa* ca_;
  static kiv::testing::TokenIntrospectionServer* introspection_;
  static kiv::testing::DovecotServer* dovecot_;
  std::optional<SyncHarness> harness_;
  std::optional<TokenEndpointFake> endpoint_;
};

kiv::testing::OwnedTestCa* XOAuth2Integration::ca_ = nullptr;
kiv::testing::TokenIntrospectionServer* XOAuth2Integration::introspection_ = nullptr;
kiv::testing::DovecotServer* XOAuth2Integration::dovecot_ = nullptr;

// Follows one token the whole way: refreshed, used for a login, seen by the introspection
// endpoint, then proved by listing folders. The forged token takes the same path and differs only
// in never having been granted.
TEST_F(XOAuth2Integration, ARefreshedAccessTokenLogsInAndAForgedOneDoesNot) {
  auto account = oauth_account("x1", mail::OAuthProvider::gmail);
  // The slash and the plus test the form encoding: they must arrive as "%2F" and "%2B", since a
  // bare plus in a form body reads as a space.
  h().add_account(account, "refresh/olive+1");
  auto transport = endpoint_->transport(ca_->ca_file);
  auto token =
      run_task(h().runtime(), refresh_access_token("x1", account, transport, 1000, h().state()));
  ASSERT_TRUE(token && *token) << (token ? mail::format_mail_error(token->error()) : "no answer");
  EXPECT_EQ(**token, "xoauth-token-1");
  EXPECT_EQ(endpoint_->bodies(), std::vector<std::string>{"grant_type=refresh_token&client_id="
                                                          "kiv-client%2F1&refresh_token=refresh%"
                                                          "2Folive%2B1"});
  EXPECT_EQ(endpoint_->hosts(), std::vector<std::string>{"oauth2.googleapis.com"});

  ASSERT_TRUE(xoauth2_login(account, **token));
  EXPECT_TRUE(h().state().imap->has_session("x1"));
  // Shows that Dovecot really asked about this token.
  EXPECT_EQ(introspection_->asked().back(), "xoauth-token-1");
  auto folders = run_task(h().runtime(), h().state().imap->imap_list_folders("x1"));
  ASSERT_TRUE(folders && *folders);
  EXPECT_FALSE((*folders)->empty());

  // Without this logout the session of the good login would still be there, and the has_session
  // check below could not speak for the forged one.
  h().state().imap->logout("x1");
  auto forged = xoauth2_login(account, "forged-token");
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().kind, mail::MailErrorKind::Auth)
      << mail::format_mail_error(forged.error());
  EXPECT_FALSE(h().state().imap->has_session("x1"));

  // An OAuth account of Google's is refused before any login, fresh token
  // or not.
  const auto asked = introspection_->asked().size();
  EXPECT_EQ(prepare(account), std::unexpected(MailError::auth("GMAIL_NOT_SUPPORTED")));
  EXPECT_EQ(introspection_->asked().size(), asked);
  EXPECT_EQ(endpoint_->bodies().size(), 1u);
}

// The provider is not Google, so the gate lets the account through and the token cache decides:
// first with a token that is still good, then with one that has run out.
TEST_F(XOAuth2Integration, SessionPreparationLogsInWithTheCachedTokenOfAnotherProvider) {
  auto account = oauth_account("x2", mail::OAuthProvider::microsoft);
  h().add_account(account, "refresh-x2");
  auto saved = dovecot_->save(std::string(kOliveAddress), "INBOX",
                              {"From: a@example.test\r\nSubject: over oauth\r\n\r\nhi\r\n"});
  ASSERT_TRUE(saved) << saved.error();
  // Granted by hand, because this token comes from the test and not from the token endpoint.
  introspection_->grant("cached-x2", std::string(kOliveAddress));
  {
    // The inner scope drops the cache lock before prepare() runs, which needs the cache itself.
    // UINT64_MAX as the expiry keeps the token fresh at any time, so no refresh is due and
    // bodies() stays empty.
    auto tokens = h().state().access_token_cache.lock();
    (**tokens)["x2"] = CachedAccessToken{"cached-x2", UINT64_MAX};
  }
  ASSERT_TRUE(prepare(account));
  EXPECT_TRUE(h().state().imap->has_session("x2"));
  EXPECT_EQ(introspection_->asked().back(), "cached-x2");
  EXPECT_TRUE(endpoint_->bodies().empty());
  mail::FolderInfo inbox;
  inbox.id = "x2:INBOX";
  inbox.path = "INBOX";
  auto fetched = run_task(h().runtime(), h().state().imap->fetch_messages("x2", inbox, 1, 1));
  ASSERT_TRUE(fetched && *fetched);
  ASSERT_EQ((*fetched)->size(), 1u);
  // Finding the subject saved above proves that the session reads Olive's mailbox, not merely that
  // a login succeeded.
  EXPECT_NE((*fetched)->front().raw.find("over oauth"), std::string::npos);

  // Without a fresh token there is nowhere to refresh one: no request, no login.
  h().state().imap->logout("x2");
  {
    // The same token with expiry 0 counts as stale. The introspection endpoint would still vouch
    // for it, so the failure comes from the preparation and not from Dovecot.
    auto tokens = h().state().access_token_cache.lock();
    (**tokens)["x2"] = CachedAccessToken{"cached-x2", 0};
  }
  EXPECT_EQ(prepare(account),
            std::unexpected(MailError::auth("no token endpoint for oauth provider microsoft")));
  EXPECT_TRUE(endpoint_->bodies().empty());
  EXPECT_FALSE(h().state().imap->has_session("x2"));

  // The store keeps an OAuth account's client id only, so the record a sync
  // reads back is Google's, and the gate refuses it.
  NewMailNotifier quiet = [](AppState&, AppHandle&, std::string,
                             std::vector<NotifyCandidate>) -> platform::Task<void> { co_return; };
  auto passed =
      run_task(h().runtime(), run_account_sync("x2", h().state(), h().app(), std::move(quiet)));
  ASSERT_TRUE(passed);
  // The outer result must be there and the inner one must be an error: the sync ran to its end and
  // was refused, as opposed to giving no answer.
  ASSERT_FALSE(*passed);
  EXPECT_EQ(passed->error().code, "GMAIL_NOT_SUPPORTED");
}

}  // namespace
}  // namespace kiv::app::sync
