#include "mail-core/network_proxy.h"

#include <gtest/gtest.h>

namespace kiv::mail {
namespace {

TEST(NetworkProxy, AcceptedUrls) {
  struct Case {
    std::string_view text;
    std::string_view url;
    std::string_view host;
    uint16_t port;
  };
  const Case cases[] = {
      {"  http://proxy.example.test:3128/ \t", "http://proxy.example.test:3128/",
       "proxy.example.test", 3128},
      {"http://proxy.example.test", "http://proxy.example.test/", "proxy.example.test", 80},
      {"http://Proxy.EXAMPLE.test:80/", "http://proxy.example.test/", "proxy.example.test", 80},
      {"http://[2001:DB8::1]:8080", "http://[2001:db8::1]:8080/", "2001:db8::1", 8080},
      {"http://[0:0:0:0:0:0:0:1]:3128", "http://[::1]:3128/", "::1", 3128},
      {"http://127.0.0.1:08080", "http://127.0.0.1:8080/", "127.0.0.1", 8080},
      {"http://127.1:3128", "http://127.0.0.1:3128/", "127.0.0.1", 3128},
      {"http://0x7f.0.0.1:3128", "http://127.0.0.1:3128/", "127.0.0.1", 3128},
      {"http://host:", "http://host/", "host", 80},
      {"\u00a0http://b\u00fccher.example:3128\u3000", "http://xn--bcher-kva.example:3128/",
       "xn--bcher-kva.example", 3128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_proxy_url(c.text);
    ASSERT_TRUE(parsed) << parsed.error().detail;
    ASSERT_TRUE(parsed->has_value());
    EXPECT_EQ((*parsed)->url, c.url);
    EXPECT_EQ((*parsed)->host, c.host);
    EXPECT_EQ((*parsed)->port, c.port);
  }
}

TEST(NetworkProxy, EmptyOrBlankMeansNoProxy) {
  for (std::string_view text : {"", "   ", "\t\n"}) {
    auto parsed = parse_proxy_url(text);
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->has_value());
  }
}

TEST(NetworkProxy, RefusedUrls) {
  for (std::string_view text : {"http://user:pass@proxy.test:3128",
                                "https://proxy.test:3128",
                                "HTTP://proxy.test:3128",
                                "socks5://proxy.test:1080",
                                "http://proxy.test:3128/path",
                                "http://proxy.test:3128//",
                                "http://proxy.test:3128?x=1",
                                "http://proxy.test:3128/?",
                                "http://proxy.test:3128#f",
                                "http://proxy.test:0",
                                "http://proxy.test:65536",
                                "http://proxy.test:31a",
                                "http://",
                                "http:///",
                                "http://pro xy.test",
                                "http://proxy\\test",
                                "http://[::1",
                                "http://[zz::1]:80",
                                "http://proxy.test:3128 x",
                                "proxy.test:3128",
                                "http://a<b",
                                "http://256.0.0.1",
                                "http://1.2.3.4.5",
                                "http://%zz"}) {
    auto parsed = parse_proxy_url(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), MailError::invalid_argument(std::string(kProxyUrlRefused)));
  }
}

TEST(NetworkProxy, GenerationMovesOnlyWithRealChangesAndSnapshotsFollowIt) {
  set_network_proxy(std::nullopt);
  uint64_t start = network_proxy_generation();
  set_network_proxy(std::nullopt);
  EXPECT_EQ(network_proxy_generation(), start);

  auto missing = current_network_proxy(true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(classify_mail_error(missing.error()), MailErrorClass::MailProxyNotConfigured);

  auto a = **parse_proxy_url("http://proxy.test:3128");
  auto a_slash = **parse_proxy_url("http://proxy.test:3128/");
  auto b = **parse_proxy_url("http://proxy.test:3129");
  set_network_proxy(a);
  EXPECT_EQ(network_proxy_generation(), start + 1);
  set_network_proxy(a_slash);
  EXPECT_EQ(network_proxy_generation(), start + 1) << "the same proxy written with a slash";
  set_network_proxy(b);
  EXPECT_EQ(network_proxy_generation(), start + 2);

  auto snapshot = current_network_proxy(true);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->proxy, b);
  EXPECT_EQ(snapshot->generation, start + 2);
  auto direct = current_network_proxy(false);
  ASSERT_TRUE(direct);
  EXPECT_FALSE(direct->proxy);
  EXPECT_EQ(direct->generation, 0u);

  set_network_proxy(*parse_proxy_url("  "));
  EXPECT_EQ(network_proxy_generation(), start + 3);
  EXPECT_FALSE(current_network_proxy(true));
}

}  // namespace
}  // namespace kiv::mail
