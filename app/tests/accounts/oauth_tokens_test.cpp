// Access-token refresh through a fake transport (what is posted where) and
// through the HTTPS client to a loopback stub of the token endpoint.
#include "app/accounts/oauth.h"

#include <gtest/gtest.h>

#include "app/tests/sync/run_task.h"
#include "app/tests/sync/sync_harness.h"
#include "mail-core/oauth.h"
#include "platform/tcp_stream.h"
#include "tests/support/servers/scripted_server.h"

namespace kiv::app {
namespace {

using mail::MailError;
using sync::testing::run_task;
using sync::testing::SyncHarness;

struct Posted {
  std::string url;
  std::string body;
};

class FakeTransport final : public mail::OAuthTokenTransport {
 public:
  // The default lifetime of 120 seconds makes a refresh at time 1000 expire at 1120.
  std::expected<std::string, MailError> answer = R"({"access_token":"fresh","expires_in":120})";
  // Mutable because the interface's request method is const, yet the fake has to record what was
  // posted.
  mutable std::vector<Posted> posted;
  std::expected<std::string, MailError> request_oauth_token(std::string_view url,
                                                            std::string_view body) const override {
    posted.push_back({std::string(url), std::string(body)});
    return answer;
  }
};

// The default client id mixes characters that must be percent-encoded (slash, plus, space) with
// "~-._", which must pass unchanged.
mail::AccountConfig oauth_account(mail::OAuthProvider provider = mail::OAuthProvider::gmail,
                                  std::string client = "client/id+1 x~-._") {
  mail::AccountConfig a;
  a.id = "o1";
  a.email = "me@example.test";
  a.authMethod = mail::AuthMethod::oAuth2;
  a.oauth = mail::OAuthMeta{provider, std::move(client), {}};
  return a;
}

class AccessTokens : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name is the host of the token URL, so the loopback server in the HTTPS test can present
    // a certificate that fits the host the client asks for.
    auto ca = kiv::testing::OwnedTestCa::create("kiv-tokens-ca", "DNS:oauth2.googleapis.com");
    ASSERT_TRUE(ca) << ca.error();
    ca_.emplace(std::move(*ca));
    harness_.emplace(ca_->ca_file);
  }

  std::expected<std::string, MailError> refresh(const mail::AccountConfig& account,
                                                const mail::OAuthTokenTransport& transport,
                                                std::uint64_t now) {
    // Runs the refresh coroutine to its end on the harness runtime. An empty outer result means
    // that no answer arrived; it becomes an internal error, so the caller's comparison fails
    // instead of dereferencing nothing.
    auto done = run_task(harness_->runtime(), refresh_access_token(account.id, account, transport,
                                                                   now, harness_->state()));
    EXPECT_TRUE(done);
    return done ? std::move(*done) : std::unexpected(MailError::internal("no answer"));
  }

  // Plants an entry under "o1", the id that oauth_account gives its account. The guard is released
  // on return, before a refresh needs the same lock.
  void cache(std::string token, std::uint64_t expires_at) {
    auto guard = harness_->state().access_token_cache.lock();
    (**guard)["o1"] = CachedAccessToken{std::move(token), expires_at};
  }
  // Copies the entry out while the lock is held, so the caller never keeps a reference into the
  // shared map.
  std::optional<CachedAccessToken> cached() {
    auto guard = harness_->state().access_token_cache.lock();
    auto found = (*guard)->find("o1");
    if (found == (*guard)->end()) return std::nullopt;
    return found->second;
  }

  // Declared before the harness, which is built from its ca_file, and therefore destroyed after
  // it.
  std::optional<kiv::testing::OwnedTestCa> ca_;
  std::optional<SyncHarness> harness_;
};

TEST_F(AccessTokens, AFreshEntryIsServedAndOneAtTheMarginIsRefreshed) {
  harness_->put_secret("o1", "refresh/tok+en 2");
  FakeTransport transport;
  // An entry is served while it has more than 60 seconds left: at time 1000, expiry 1061 is still
  // good, but expiry 1060 below triggers a refresh.
  cache("cached", 1000 + 61);
  EXPECT_EQ(refresh(oauth_account(), transport, 1000), "cached");
  EXPECT_TRUE(transport.posted.empty());

  cache("cached", 1000 + 60);
  EXPECT_EQ(refresh(oauth_account(), transport, 1000), "fresh");
  ASSERT_EQ(transport.posted.size(), 1u);
  EXPECT_EQ(transport.posted[0].url, "https://oauth2.googleapis.com/token");
  // Both the client id and the refresh token are encoded: "/" becomes %2F, "+" becomes %2B and a
  // space becomes %20, not "+".
  EXPECT_EQ(transport.posted[0].body,
            "grant_type=refresh_token&client_id=client%2Fid%2B1%20x~-._&refresh_token=refresh%"
            "2Ftok%2Ben%202");
  EXPECT_EQ(cached()->expires_at, 1120u);
  EXPECT_EQ(cached()->access_token, "fresh");
}

TEST_F(AccessTokens, ADefaultLifetimeErrorsAndRefusals) {
  harness_->put_secret("o1", "rt");
  FakeTransport transport;
  transport.answer = R"({"access_token":"t"})";
  EXPECT_EQ(refresh(oauth_account(), transport, 50), "t");
  // A reply without expires_in gets a lifetime of 3600 seconds: 50 + 3600 = 3650.
  EXPECT_EQ(cached()->expires_at, 3650u);

  // Without this removal the token cached until 3650 would be served at time 50, and the error
  // reply would never be requested.
  harness_->state().access_token_cache.remove("o1");
  transport.answer = R"({"error":"invalid_grant"})";
  // The reply has no error_description, so "unknown" takes its place. The failed refresh must not
  // leave a cache entry either.
  EXPECT_EQ(refresh(oauth_account(), transport, 50),
            std::unexpected(MailError::auth("invalid_grant: unknown")));
  EXPECT_FALSE(cached());

  // Only Google has a token endpoint: nothing is posted for another provider.
  transport.posted.clear();
  auto other = refresh(oauth_account(mail::OAuthProvider::microsoft), transport, 50);
  EXPECT_EQ(other,
            std::unexpected(MailError::auth("no token endpoint for oauth provider microsoft")));
  EXPECT_TRUE(transport.posted.empty());

  // This account keeps its OAuth metadata, so the refusal rests on authMethod alone.
  auto password = oauth_account();
  password.authMethod = mail::AuthMethod::password;
  EXPECT_EQ(refresh(password, transport, 50),
            std::unexpected(MailError::invalid_argument("not an oauth account")));
  // The reverse case: the method is still OAuth, but the metadata holding the client id is gone.
  auto bare = oauth_account();
  bare.oauth.reset();
  EXPECT_EQ(refresh(bare, transport, 50),
            std::unexpected(MailError::auth("missing oauth client_id")));
}

TEST_F(AccessTokens, AMissingRefreshTokenNeedsReauthAndLeavesTheCacheAlone) {
  FakeTransport transport;
  // No secret is stored in this test, and an expiry of 10 is long past at time 1000, so the cache
  // cannot answer. The refresh has to stop before posting and must not evict or rewrite the old
  // entry.
  cache("stale", 10);
  EXPECT_EQ(refresh(oauth_account(), transport, 1000), std::unexpected(MailError::needs_reauth()));
  EXPECT_TRUE(transport.posted.empty());
  EXPECT_EQ(cached()->access_token, "stale");
  EXPECT_EQ(cached()->expires_at, 10u);
}

TEST_F(AccessTokens, TheHttpsClientAgainstALoopbackEndpoint) {
  harness_->put_secret("o1", "rt");
  // Guards the reply text, which the test replaces between requests while the server callback
  // reads it.
  std::mutex mutex;
  std::string reply;
  auto server = kiv::testing::ScriptedServer::start(
      [&](kiv::testing::ScriptedConnection& c) {
        std::size_t length = 0;
        // Reads header lines up to the blank one and keeps the body length on the way; 16 is the
        // length of "Content-Length: ". The body is then read before the answer is sent.
        for (;;) {
          auto line = c.read_line();
          if (!line || line->empty()) break;
          if (line->starts_with("Content-Length: ")) length = std::stoul(line->substr(16));
        }
        (void)c.read_some(length);
        std::string answer;
        {
          // Copies the reply under the lock, so that sending happens after the lock is released.
          std::lock_guard held(mutex);
          answer = reply;
        }
        (void)c.send(answer);
      },
      kiv::testing::tls_server_options(*ca_));
  ASSERT_TRUE(server) << server.error();
  mail::TokenTransportOptions options;
  options.tls = *platform::TlsConfig::with_trust_anchors(ca_->ca_file);
  // Ignores the host and port the client asks for and connects to the stub's loopback port, while
  // the client still works with the real token URL.
  options.connect = [port = (*server)->port()](const std::optional<platform::ProxyEndpoint>& proxy,
                                               std::string_view, std::uint16_t) {
    return platform::open_proxy_tunnel(proxy, "127.0.0.1", port);
  };
  mail::HttpsTokenTransport https(false, options);
  auto set_reply = [&](std::string text) {
    std::lock_guard held(mutex);
    reply = std::move(text);
  };
  const std::string error_body = R"({"error":"invalid_grant","error_description":"Bad Request"})";
  set_reply("HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(error_body.size()) + "\r\nConnection: close\r\n\r\n" + error_body);
  // A 400 with a JSON error body is reported as an auth error built from that body, not as a bare
  // status failure. The failing replies come first because a success would be cached until 700 and
  // served at time 100 without a request.
  EXPECT_EQ(refresh(oauth_account(), https, 100),
            std::unexpected(MailError::auth("invalid_grant: Bad Request")));
  set_reply(
      "HTTP/1.1 302 Found\r\nLocation: https://elsewhere.test/\r\nContent-Length: 0\r\n"
      "Connection: close\r\n\r\n");
  // The redirect is not followed; a 302 ends as a network error.
  EXPECT_EQ(refresh(oauth_account(), https, 100),
            std::unexpected(MailError::network("token endpoint unexpected HTTP status")));
  const std::string ok_body = R"({"access_token":"from-https","expires_in":600})";
  set_reply("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(ok_body.size()) + "\r\nConnection: close\r\n\r\n" + ok_body);
  EXPECT_EQ(refresh(oauth_account(), https, 100), "from-https");
  // 100 + 600 from the reply's expires_in.
  EXPECT_EQ(cached()->expires_at, 700u);
}

}  // namespace
}  // namespace kiv::app
