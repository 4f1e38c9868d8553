// The program's Gmail API client against the HTTPS fake on loopback: the
// proxy choice, answer sizes, a broken-off body and the route through
// tinyproxy.
#include "app/accounts/gmail.h"

#include <gtest/gtest.h>

#include <atomic>

#include "mail-core/network_proxy.h"
#include "mail-smtp/tests/https_fake.h"
#include "tests/support/servers/http_proxy.h"

namespace kiv::app {
namespace {

using mail::MailError;

// One GET of the signed-in user's profile through the client, read the way
// every Gmail API answer is read.
std::expected<json::Value, MailError> get_profile(const smtp::GmailApiClient& client) {
  platform::HttpRequest request;
  request.url = client.base_url + "/profile";
  auto response = platform::http_request(request, client.http);
  smtp::GmailApiAnswer answer;
  if (response) {
    answer.status = response->status;
    answer.body = std::move(response->body);
  } else {
    // A failed request may still carry a status, so both status and error go to the mapping, which
    // turns them into the MailError the tests compare.
    answer.status = response.error().status;
    answer.body_error = response.error();
  }
  return smtp::map_gmail_api_error(answer);
}

// {"pad":"…"} of exactly `size` bytes.
std::string json_of_size(std::size_t size) {
  // The frame takes 10 bytes, 8 before the padding and 2 after, so a size of 12 gives two letters.
  // `size` must be at least 10, or the unsigned subtraction wraps.
  return R"({"pad":")" + std::string(size - 10, 'p') + R"("})";
}

class GmailApiClientIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    // The proxy setting outlives a single test, so it is cleared before and after each one.
    mail::set_network_proxy(std::nullopt);
    // Answers a GET on any path. It runs on the server's thread, while the tests read `path_` and
    // change `body_` and `cut_off_` only between requests.
    fake_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      path_ = req.path;
      if (cut_off_) {
        // Announces more than it sends, then drops the connection.
        res.set_content_provider(100, "application/json",
                                 [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                   // Five of the 100 announced bytes; returning false then makes
                                   // httplib give up the response.
                                   sink.write(R"({"x":)", 5);
                                   return false;
                                 });
        return;
      }
      res.set_content(body_, "application/json");
    });
    fake_.start();
  }
  void TearDown() override { mail::set_network_proxy(std::nullopt); }

  // Points the client at the fake in place of the real service, with the CA file for the fake's
  // certificate.
  smtp::GmailApiOptions options() { return {fake_.origin(), fake_.ca_file()}; }

  smtp::testing::HttpsFake fake_;
  std::atomic<int> requests_{0};
  std::string path_;
  std::string body_ = R"({"emailAddress":"alice@gmail.com"})";
  bool cut_off_ = false;
};

// The refusal comes when the client is built. The zero count shows there was no silent fallback to
// a direct connection.
TEST_F(GmailApiClientIntegration, ProxyAskedButNoneSetFailsBeforeAnyRequest) {
  auto client = build_gmail_api_client(true, options());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), MailError::mail_proxy_not_configured());
  EXPECT_EQ(requests_.load(), 0);
}

TEST_F(GmailApiClientIntegration, DirectClientReadsAnswersUpToOneMebibyte) {
  auto client = build_gmail_api_client(false, options());
  ASSERT_TRUE(client) << mail::format_mail_error(client.error());
  EXPECT_EQ(client->base_url, fake_.origin() + "/gmail/v1/users/me");
  EXPECT_EQ(client->http.proxy, std::nullopt);
  EXPECT_EQ(client->http.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(client->http.total_timeout, std::chrono::seconds(45));

  auto small = get_profile(*client);
  ASSERT_TRUE(small) << mail::format_mail_error(small.error());
  EXPECT_EQ((*small)["emailAddress"], "alice@gmail.com");
  EXPECT_EQ(path_, "/gmail/v1/users/me/profile");

  // The limit is inclusive: 1,048,576 bytes, 1024 times 1024, still pass with 1,048,566 letters of
  // padding, and one byte more is refused.
  body_ = json_of_size(1'048'576);
  auto mib = get_profile(*client);
  ASSERT_TRUE(mib) << mail::format_mail_error(mib.error());
  EXPECT_EQ((*mib)["pad"].get<std::string>().size(), 1'048'576u - 10);

  body_ = json_of_size(1'048'577);
  EXPECT_EQ(get_profile(*client).error(), MailError::protocol("Gmail API response too large"));

  // Stays set for the rest of the test, so this case has to come last. A body that breaks off gets
  // its own error, distinct from one that is too large.
  cut_off_ = true;
  EXPECT_EQ(get_profile(*client).error(), MailError::network("Gmail API response interrupted"));
}

TEST_F(GmailApiClientIntegration, ThroughTinyproxyWhenTheAccountAsks) {
  kiv::testing::HttpProxyOptions proxy_options;
  // The proxy is told to allow CONNECT only to the port the fake listens on, which is known once
  // SetUp has started it.
  proxy_options.connect_ports = {static_cast<std::uint16_t>(fake_.port())};
  auto proxy = kiv::testing::HttpProxy::start(proxy_options);
  ASSERT_TRUE(proxy) << proxy.error();
  auto parsed = mail::parse_proxy_url(proxy->url());
  // Two layers: the URL parsed without error, and it yielded a proxy instead of an empty value.
  ASSERT_TRUE(parsed && *parsed);
  mail::set_network_proxy(**parsed);

  auto client = build_gmail_api_client(true, options());
  ASSERT_TRUE(client) << mail::format_mail_error(client.error());
  EXPECT_EQ(client->http.proxy, proxy->url());
  auto answer = get_profile(*client);
  ASSERT_TRUE(answer) << mail::format_mail_error(answer.error()) << "\n" << proxy->log();
  // A direct connection would bring the same answer, so only the proxy's own log proves the route.
  EXPECT_NE(proxy->log().find("CONNECT"), std::string::npos) << proxy->log();

  // Without the flag the stored proxy is not used.
  auto direct = build_gmail_api_client(false, options());
  // The proxy is still set at this point, so the empty value comes from the flag alone.
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->http.proxy, std::nullopt);
}

}  // namespace
}  // namespace kiv::app
