// Provider endpoints: what is refused, and the canonical origin and base
// path that the core host pins.
#include "mail-ai/endpoint.h"

#include <gtest/gtest.h>

#include <vector>

namespace kiv::ai {
namespace {

struct EndpointCase {
  const char* url;
  const char* origin;     // nullptr: refused
  const char* base_path;  // or the refusal's message
};

TEST(ProviderEndpoint, RefusalsAndCanonicalOrigins) {
  // This message covers more than a wrong scheme: user info, a query, a fragment, a space and an
  // empty host are refused with it too.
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
  for (const EndpointCase& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = validate_endpoint(c.url);
    if (c.origin) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, (Endpoint{c.origin, c.base_path}));
    } else {
      ASSERT_FALSE(got);
      // Code and message are both compared, so a row also fails when the URL is refused for the
      // other reason.
      EXPECT_EQ(got.error(), ai_error_new("INVALID_ARGUMENT", c.base_path));
    }
  }
}

}  // namespace
}  // namespace kiv::ai
