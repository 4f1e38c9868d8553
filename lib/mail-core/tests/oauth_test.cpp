#include "mail-core/oauth.h"

#include <gtest/gtest.h>

namespace kiv::mail {
namespace {

constexpr std::string_view kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

PkcePair pkce() {
  return {"dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk", std::string(kChallenge), "S256"};
}

TEST(OAuthProvider, GmailSettingsArePublishedValuesWithoutSecret) {
  const OAuthProviderSettings s = gmail_oauth_provider("123-abc.apps.googleusercontent.com");
  EXPECT_EQ(s.name, "gmail");
  EXPECT_EQ(s.auth_url, "https://accounts.google.com/o/oauth2/v2/auth");
  EXPECT_EQ(s.token_url, "https://oauth2.googleapis.com/token");
  EXPECT_EQ(s.client_id, "123-abc.apps.googleusercontent.com");
  EXPECT_EQ(s.client_secret, std::nullopt);
  EXPECT_EQ(s.scopes, (std::vector<std::string>{"https://mail.google.com/", "email", "openid"}));
}

TEST(OAuthProvider, SettingsByProviderHaveOnlyGmail) {
  auto gmail = oauth_provider_settings(OAuthProvider::gmail, "cid");
  ASSERT_TRUE(gmail);
  EXPECT_EQ(gmail->token_url, kGmailTokenUrl);
  EXPECT_EQ(gmail->client_id, "cid");
  auto other = oauth_provider_settings(OAuthProvider::microsoft, "cid");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), MailError::auth("no token endpoint for oauth provider microsoft"));
}

TEST(OAuthProvider, PercentEncodeTable) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a%20b"},
      {"a+b", "a%2Bb"},
      {"http://127.0.0.1:8080/cb", "http%3A%2F%2F127.0.0.1%3A8080%2Fcb"},
      {"x=1&y=2", "x%3D1%26y%3D2"},
      {"%", "%25"},
      {"\xC3\xA9", "%C3%A9"},                // é: one triple per byte
      {"\xE4\xBD\xA0", "%E4%BD%A0"},         // 你
      {"\xF0\x9F\x93\xA7", "%F0%9F%93%A7"},  // 📧
      {std::string_view("\0\x7F\xFF", 3), "%00%7F%FF"},
      {"*!'()", "%2A%21%27%28%29"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percent_encode(c.in), c.out);
  }
}

TEST(OAuthProvider, AuthorizationUrlGolden) {
  const std::string url =
      build_authorization_url(gmail_oauth_provider("123-abc.apps.googleusercontent.com"), pkce(),
                              "state-_abcXYZ019", "http://127.0.0.1:53682/callback");
  EXPECT_EQ(url,
            "https://accounts.google.com/o/oauth2/v2/auth?response_type=code"
            "&client_id=123-abc.apps.googleusercontent.com"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A53682%2Fcallback"
            "&scope=https%3A%2F%2Fmail.google.com%2F%20email%20openid"
            "&state=state-_abcXYZ019"
            "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
            "&code_challenge_method=S256&access_type=offline&prompt=consent");
}

TEST(OAuthProvider, AuthorizationUrlEdges) {
  struct Case {
    std::string_view client_id, redirect, state;
    std::string_view expect_client, expect_redirect, expect_state;
  };
  const Case cases[] = {
      {"a.b.c", "http://127.0.0.1:1/", "abcXYZ-_09", "a.b.c", "http%3A%2F%2F127.0.0.1%3A1%2F",
       "abcXYZ-_09"},
      {"my client", "http://127.0.0.1:65535/oauth/cb", "s", "my%20client",
       "http%3A%2F%2F127.0.0.1%3A65535%2Foauth%2Fcb", "s"},
      {"x+y", "http://127.0.0.1:8080/", "-_-_", "x%2By", "http%3A%2F%2F127.0.0.1%3A8080%2F",
       "-_-_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client_id);
    const std::string url =
        build_authorization_url(gmail_oauth_provider(c.client_id), pkce(), c.state, c.redirect);
    EXPECT_NE(url.find("&client_id=" + std::string(c.expect_client) + "&"), std::string::npos);
    EXPECT_NE(url.find("&redirect_uri=" + std::string(c.expect_redirect) + "&"), std::string::npos);
    EXPECT_NE(url.find("&state=" + std::string(c.expect_state) + "&"), std::string::npos);
    EXPECT_NE(url.find("&scope=https%3A%2F%2Fmail.google.com%2F%20email%20openid&"),
              std::string::npos);
    EXPECT_NE(
        url.find("&code_challenge=" + std::string(kChallenge) + "&code_challenge_method=S256&"),
        std::string::npos);
    EXPECT_TRUE(url.ends_with("&access_type=offline&prompt=consent"));
    EXPECT_TRUE(
        url.starts_with("https://accounts.google.com/o/oauth2/v2/auth?response_type=code&"));
  }
}

}  // namespace
}  // namespace kiv::mail
