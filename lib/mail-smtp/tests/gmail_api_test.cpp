/*
 * Checks how Gmail API replies become results, first through map_gmail_api_error alone and then
 * through gmail_api_send against a local HTTPS server. The fixture's serve() installs a handler
 * that stores the last request in seen_ and starts the server; send() then builds a client from
 * the server's origin and CA file, so serve() has to run first. The last test covers
 * uses_gmail_api, which tells whether an account goes through this API.
 */
#include "mail-smtp/gmail_api.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/base64.h"
#include "mail-smtp/mail_sender.h"
#include "mail-smtp/tests/https_fake.h"

namespace kiv::smtp {
namespace {

TEST(GmailApiAnswers, Mapping) {
  struct Case {
    long status;
    std::string body;
    std::expected<json::Value, MailError> expected;
  };
  // The reason sits in the second entry of error.details, so the search has to go past the first.
  // The same reason at the top level, in the case after it, does not count.
  const std::string disabled =
      R"({"error":{"code":403,"details":[{"@type":"x"},{"reason":"SERVICE_DISABLED"}]}})";
  // The body is judged before the status: 503 with a JSON body is uncertain, but 503 with HTML is
  // an invalid response.
  const std::vector<Case> cases = {
      {200, R"({"id":"1"})", json::Value::parse(R"({"id":"1"})")},
      {401, "{}", std::unexpected(MailError::auth("Gmail authorization needs renewal"))},
      {403, disabled, std::unexpected(MailError::protocol("GMAIL_API_DISABLED"))},
      {403, R"({"reason":"SERVICE_DISABLED"})",
       std::unexpected(MailError::auth("Gmail API permission denied"))},
      {429, "{}", std::unexpected(MailError::network("Gmail API rate limit reached"))},
      {503, "{}", std::unexpected(MailError::network("GMAIL_SEND_UNCERTAIN"))},
      {503, "<html>",
       std::unexpected(MailError::protocol("Gmail API returned an invalid response"))},
      {200, "", std::unexpected(MailError::protocol("Gmail API returned an invalid response"))},
      {400, "{}", std::unexpected(MailError::protocol("Gmail API rejected the request"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    EXPECT_EQ(map_gmail_api_error({c.status, c.body, std::nullopt}), c.expected);
  }
  // The status is 200 and the body empty, which would otherwise read as an invalid response, so
  // the transport error must be looked at first.
  platform::HttpError big{platform::HttpError::Kind::body_too_large, "x", 200};
  EXPECT_EQ(map_gmail_api_error({200, "", big}).error(),
            MailError::protocol("Gmail API response too large"));
}

OutgoingMessage gmail_message() {
  OutgoingMessage m;
  m.account.email = "alice@gmail.com";
  m.account.authMethod = AuthMethod::oAuth2;
  m.account.oauth = OAuthMeta{OAuthProvider::gmail, "client", {}};
  m.secret = "ya29.token";
  m.raw =
      "From: alice@gmail.com\r\nTo: bob@example.test\r\nBcc: carol@example.test\r\n"
      "Subject: \xE4\xBD\xA0\xE5\xA5\xBD\r\n\r\nbody ?? >>\r\n";
  return m;
}

class GmailApiIntegration : public ::testing::Test {
 protected:
  struct Seen {
    std::string path, authorization, content_type, body;
  };
  void serve(long status, std::string body) {
    // Matches any path, so a wrong one is stored and fails the comparison in the test instead of
    // ending as a 404.
    fake_.server().Post(".*",
                        [this, status, body](const httplib::Request& req, httplib::Response& res) {
                          std::lock_guard lock(mu_);
                          seen_ = {req.path, req.get_header_value("Authorization"),
                                   req.get_header_value("Content-Type"), req.body};
                          res.status = static_cast<int>(status);
                          res.set_content(body, "application/json");
                        });
    fake_.start();
  }
  std::expected<void, MailError> send(std::optional<ProxyEndpoint> proxy = std::nullopt) {
    auto client = build_gmail_api_client(proxy, {fake_.origin(), fake_.ca_file()});
    EXPECT_TRUE(client);
    return gmail_api_send(gmail_message(), *client);
  }
  testing::HttpsFake fake_;
  std::mutex mu_;
  Seen seen_;
};

TEST_F(GmailApiIntegration, PostsTheWholeMessageBase64Url) {
  serve(200, R"({"id":"18c1","threadId":"18c1","labelIds":["SENT"]})");
  ASSERT_TRUE(send());
  std::lock_guard lock(mu_);
  EXPECT_EQ(seen_.path, "/gmail/v1/users/me/messages/send");
  EXPECT_EQ(seen_.authorization, "Bearer ya29.token");
  EXPECT_EQ(seen_.content_type, "application/json");
  auto body = json::parse_strict(seen_.body);
  ASSERT_TRUE(body);
  ASSERT_EQ(body->size(), 1u);
  const std::string raw = (*body)["raw"].get<std::string>();
  // The message gives this check something to catch: it is 101 bytes long, so padded base64 would
  // end in one equals sign, and the question mark at offset 95 and the greater-than sign at offset
  // 98 each close a group of three, which gives a slash and a plus in the standard alphabet.
  EXPECT_EQ(raw.find_first_of("+/="), std::string::npos);
  auto decoded = base64::decode(raw, base64::Alphabet::url, base64::Padding::without);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, gmail_message().raw);  // Bcc included
}

TEST_F(GmailApiIntegration, AnswersThatDoNotProveTheSendAreUncertain) {
  struct Case {
    long status;
    std::string body;
    MailError expected;
  };
  // A server that answers but proves nothing gives the protocol kind of this error; the test after
  // this one expects the network kind when no answer comes. An id counts only if it is a non-empty
  // string.
  const MailError uncertain = MailError::protocol("GMAIL_SEND_UNCERTAIN");
  const std::vector<Case> cases = {
      {200, R"({"id":""})", uncertain},
      {200, R"({"id":42})", uncertain},
      {200, R"(["id"])", uncertain},
      {200, "not json", uncertain},
      {503, R"({"error":{"code":503}})", uncertain},
      {502, "<html>bad gateway</html>", uncertain},
      {403, R"({"error":{"code":403}})", MailError::auth("Gmail API permission denied")},
      {400, R"({"error":{"code":400}})", MailError::protocol("Gmail API rejected the request")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // httplib takes the first handler that matches, so a second catch-all on the same server would
    // not be reached.
    testing::HttpsFake fake;
    fake.server().Post(".*", [&c](const httplib::Request&, httplib::Response& res) {
      res.status = static_cast<int>(c.status);
      res.set_content(c.body, "application/json");
    });
    fake.start();
    auto client = build_gmail_api_client(std::nullopt, {fake.origin(), fake.ca_file()});
    ASSERT_TRUE(client);
    auto r = gmail_api_send(gmail_message(), *client);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
  }
}

TEST_F(GmailApiIntegration, NoAnswerIsUncertainAndInvalidMessagesAreNotPosted) {
  serve(200, R"({"id":"1"})");
  const int port = fake_.port();
  fake_.stop();
  auto client = build_gmail_api_client(
      std::nullopt, {"https://127.0.0.1:" + std::to_string(port), fake_.ca_file()});
  ASSERT_TRUE(client);
  EXPECT_EQ(gmail_api_send(gmail_message(), *client).error(),
            MailError::network("GMAIL_SEND_UNCERTAIN"));
  // The server is still down, so a post would end as uncertain. The different error shows that the
  // missing sender is caught before that.
  OutgoingMessage bad = gmail_message();
  bad.raw = "To: bob@example.test\r\n\r\nno sender";
  EXPECT_EQ(gmail_api_send(bad, *client).error(),
            MailError::invalid_argument("Invalid email address or header"));
}

TEST(MailSenderRoute, GoogleOAuthUsesTheApiOthersSmtp) {
  AccountConfig a;
  a.authMethod = AuthMethod::oAuth2;
  a.oauth = OAuthMeta{OAuthProvider::gmail, "client", {}};
  EXPECT_TRUE(uses_gmail_api(a));
  a.oauth = OAuthMeta{OAuthProvider::microsoft, "client", {}};
  EXPECT_FALSE(uses_gmail_api(a));
  a.oauth.reset();
  EXPECT_FALSE(uses_gmail_api(a));
  // Both conditions count: the provider is Gmail again here, but the login method is not OAuth.
  a.authMethod = AuthMethod::gmailAppPassword;
  a.oauth = OAuthMeta{OAuthProvider::gmail, "client", {}};
  EXPECT_FALSE(uses_gmail_api(a));
}

}  // namespace
}  // namespace kiv::smtp
