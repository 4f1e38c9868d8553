// Provider endpoints: what is refused, and the canonical origin and base
// path that the core host pins; hosts that spell another host than they
// name; and the links the account service hands out.
#include "mail-ai/settings/endpoint.h"

#include <gtest/gtest.h>

#include <vector>

namespace kiv::ai {
namespace {

struct EndpointCase {
  const char* url;
  const char* origin;     // nullptr: refused
  const char* base_path;  // or the refusal's message
};

// The ASSERT macros return from this helper, so the first URL that is wrongly accepted or refused
// ends the table, and the trace names it.
void expect_endpoints(const std::vector<EndpointCase>& cases) {
  for (const EndpointCase& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = validate_endpoint(c.url);
    if (c.origin) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, (Endpoint{c.origin, c.base_path}));
    } else {
      ASSERT_FALSE(got);
      // Compares the whole error, so a URL refused with the other of the two messages fails as
      // well.
      EXPECT_EQ(got.error(), ai_error_new("INVALID_ARGUMENT", c.base_path));
    }
  }
}

TEST(ProviderEndpoint, RefusalsAndCanonicalOrigins) {
  const char* kNotHttp = "端点必须是 http(s) URL";
  const char* kHttps = "端点必须使用 https（http 仅限本机）";
  const std::vector<EndpointCase> cases = {
      {"https://api.openai.com/v1/", "https://api.openai.com", "/v1"},
      {"https://API.Example.TEST:443/a/b//", "https://api.example.test", "/a/b"},
      {"https://api.example.test:8443", "https://api.example.test:8443", ""},
      {"http://127.0.0.1:5000/v1", "http://127.0.0.1:5000", "/v1"},
      {"http://127.1.2.3", "http://127.1.2.3", ""},
      {"http://localhost:80/x", "http://localhost", "/x"},
      {"http://LOCALHOST:81", "http://localhost:81", ""},
      {"http://[::1]:9/p", "http://[::1]:9", "/p"},
      {"http://192.168.1.10:8080/v1", nullptr, kHttps},
      {"http://10.0.0.1", nullptr, kHttps},
      {"http://localhost.example.test", nullptr, kHttps},
      {"http://[::2]", nullptr, kHttps},
      {"ftp://example.test", nullptr, kNotHttp},
      {"HTTPS://example.test", nullptr, kNotHttp},
      {" https://example.test", nullptr, kNotHttp},
      {"https://", nullptr, kNotHttp},
      {"https://user:pw@example.test", nullptr, kNotHttp},
      {"https://user@example.test", nullptr, kNotHttp},
      {"https://example.test/v1?key=1", nullptr, kNotHttp},
      {"https://example.test/v1#x", nullptr, kNotHttp},
      {"https://exa mple.test", nullptr, kNotHttp},
      {"", nullptr, kNotHttp},
  };
  expect_endpoints(cases);
}

// The host is the one a browser (and the core host) reaches: a name whose
// first labels spell an address is a domain, its port stays, and numbers
// and encodings read as the URL Standard reads them.
TEST(ProviderEndpoint, HostsReadAsTheUrlStandardReadsThem) {
  const char* kNotHttp = "端点必须是 http(s) URL";
  const char* kHttps = "端点必须使用 https（http 仅限本机）";
  const std::vector<EndpointCase> cases = {
      {"http://127.0.0.1.attacker.example/v1", nullptr, kHttps},
      {"http://127.0.0.1.attacker.example:80/v1", nullptr, kHttps},
      {"http://localhost.attacker.example/v1", nullptr, kHttps},
      {"http://127.0.0.1@attacker.example/v1", nullptr, kNotHttp},
      {"http://attacker.example#@127.0.0.1/v1", nullptr, kNotHttp},
      {"http://attacker.example\\@127.0.0.1/v1", nullptr, kHttps},
      {"http://127.0.0.1\tattacker.example/v1", nullptr, kNotHttp},
      {"http://127.0.0.1\nattacker.example/v1", nullptr, kNotHttp},
      {"http://127.0.0.1%2eattacker.example/v1", nullptr, kHttps},
      {"https://1.2.3.4.evil.example:8443/x", "https://1.2.3.4.evil.example:8443", "/x"},
      {"https://1.2.3.4:8443/x", "https://1.2.3.4:8443", "/x"},
      {"https://1.2.3.4.5/x", nullptr, kNotHttp},
      {"http://0x7f.1:8080/v1", "http://127.0.0.1:8080", "/v1"},
      {"http://2130706433/v1", "http://127.0.0.1", "/v1"},
      {"http://0x0a000001/v1", nullptr, kHttps},
      {"http://[0:0:0:0:0:0:0:1]:5000", "http://[::1]:5000", ""},
      {"http://[::ffff:127.0.0.1]/v1", nullptr, kHttps},
      {"https://B\u00fccher.example/v1", "https://xn--bcher-kva.example", "/v1"},
      {"https://api.example.test/a/../v1", "https://api.example.test", "/v1"},
      {"https://api.example.test:99999/v1", nullptr, kNotHttp},
  };
  expect_endpoints(cases);
}

// Both flags are expectations for the same link. Allowing loopback only adds links, so no row has
// the first true and the second false.
struct LinkCase {
  const char* link;
  bool https_only;     // accepted without loopback http
  bool with_loopback;  // accepted with it
};

TEST(AccountLinks, HttpsAnywhereAndPlainHttpOnlyToTheLoopbackHostsWhenAllowed) {
  const std::vector<LinkCase> cases = {
      {"https://account.example.test/login?flow=1", true, true},
      {"HTTPS://Account.Example.Test/login", true, true},
      {"https://1.2.3.4.evil.example:8443/x", true, true},
      {"http://127.0.0.1:5000/login", false, true},
      {"http://localhost:5000/login", false, true},
      {"http://[::1]:5000/login", false, true},
      {"http://0x7f.0.0.1:5000/login", false, true},
      {"http://127.0.0.1.attacker.example/login", false, false},
      {"http://localhost.attacker.example/login", false, false},
      {"http://127.0.0.2/login", false, false},
      {"http://attacker.example\\@127.0.0.1/login", false, false},
      {"https://user:pw@account.example.test/login", false, false},
      {"https://user@account.example.test/login", false, false},
      {"https://account.example.test/log in", false, false},
      {"https://account.example.test/\nlogin", false, false},
      {"javascript:alert(1)", false, false},
      {"file:///etc/passwd", false, false},
      {"https://", false, false},
      {"", false, false},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(is_acceptable_link(c.link, false), c.https_only);
    EXPECT_EQ(is_acceptable_link(c.link, true), c.with_loopback);
  }
}

}  // namespace
}  // namespace kiv::ai
