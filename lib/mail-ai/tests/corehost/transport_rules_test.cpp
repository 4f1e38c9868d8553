// The transport's pure rules: admission, URL join, origin pin and the
// managed idempotency key.
#include <gtest/gtest.h>

#include "mail-ai/corehost/transport.h"

namespace kiv::ai {
namespace {

// Each row gives one request and whether it is admitted. Path and mode must match exactly: a
// trailing slash, a missing leading slash, a "/v1" prefix or "SSE" in capitals is refused. Header
// names match in either case, while values are compared as written, so "Application/json" is
// refused where "application/json" passes. "/messages" needs the anthropic-version header with the
// one listed value, and the same header on "/responses" refuses the request.
TEST(CoreTransport, AdmissionTable) {
  struct Case {
    const char* path;
    const char* mode;
    HeaderMap headers;
    bool admitted;
  };
  const Case cases[] = {
      {"/chat/completions", "json", {{"content-type", "application/json"}}, true},
      {"/chat/completions", "sse", {{"Content-Type", "application/json"}}, true},
      {"/chat/completions", "json", {{"content-type", "Application/json"}}, false},
      {"/responses", "json", {}, true},
      {"/responses", "json", {{"anthropic-version", "2023-06-01"}}, false},
      {"/messages", "sse", {{"anthropic-version", "2023-06-01"}}, true},
      {"/messages",
       "sse",
       {{"Anthropic-Version", "2023-06-01"}, {"content-type", "application/json"}},
       true},
      {"/messages", "sse", {{"anthropic-version", "2024-01-01"}}, false},
      {"/messages", "json", {}, false},
      {"/messages", "json", {{"content-type", "application/json"}}, false},
      {"/responses", "json", {{"x-api-key", "k"}}, false},
      {"/responses", "json", {{"authorization", "Bearer x"}}, false},
      {"/v1/responses", "json", {}, false},
      {"/responses/", "json", {}, false},
      {"responses", "json", {}, false},
      {"/responses", "text", {}, false},
      {"/responses", "SSE", {}, false},
  };
  for (const auto& c : cases) {
    // A failing row is named by path, mode and header count, so rows that share all three, such as
    // the first and third, print the same text.
    EXPECT_EQ(provider_request_admitted(c.path, c.mode, c.headers), c.admitted)
        << c.path << " " << c.mode << " " << c.headers.size();
  }
}

TEST(CoreTransport, JoinProviderUrl) {
  EXPECT_EQ(
      join_provider_url("https://ai.example.test", "/api/v1/products/managed/v1", "/messages"),
      "https://ai.example.test/api/v1/products/managed/v1/messages");
  // Slashes at the seams are evened out: the two after the host and the two before "responses"
  // each become one, and "v1/" gains the leading slash it lacks.
  EXPECT_EQ(join_provider_url("https://ai.example.test//", "v1/", "//responses"),
            "https://ai.example.test/v1/responses");
  // An empty base path still gets its own slash, so two slashes follow the port.
  EXPECT_EQ(join_provider_url("http://127.0.0.1:8080", "", "/chat/completions"),
            "http://127.0.0.1:8080//chat/completions");
}

TEST(CoreTransport, OriginPinTable) {
  // The origin is rebuilt from the parsed URL: the host in lower case, the scheme's default port
  // (443 or 80) dropped, other ports kept, user part and path left out, IPv6 brackets kept. Other
  // schemes and an empty host give nullopt.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://ai.example.test/v1/messages", "https://ai.example.test"},
      {"https://AI.Example.test/v1", "https://ai.example.test"},
      {"https://ai.example.test:443/v1", "https://ai.example.test"},
      {"https://ai.example.test:8443/v1", "https://ai.example.test:8443"},
      {"http://127.0.0.1:80/x", "http://127.0.0.1"},
      {"http://127.0.0.1:5000/x", "http://127.0.0.1:5000"},
      {"http://[::1]:5000/x", "http://[::1]:5000"},
      {"https://user@ai.example.test/v1", "https://ai.example.test"},
      {"not a url", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"https:///v1", std::nullopt},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(pinned_origin_of(url), origin) << url;
  // The pin compares the rebuilt origin with the configured one byte for
  // byte: an upper-case host or an explicit default port never matches.
  EXPECT_NE(pinned_origin_of("https://AI.example.test/v1"), "https://AI.example.test");
  EXPECT_NE(pinned_origin_of("https://ai.example.test:443/v1"), "https://ai.example.test:443");
}

TEST(CoreTransport, ManagedIdempotencyKey) {
  // A literal result pins the derivation itself; the comparisons below would still pass if every
  // key started to map to a different value.
  EXPECT_EQ(managed_idempotency_key("abc"), "c60ed8a1-8762-593d-8185-2419d4898a3e");
  EXPECT_EQ(managed_idempotency_key("abc"), managed_idempotency_key("abc"));
  EXPECT_NE(managed_idempotency_key("abc"), managed_idempotency_key("ABC"));
  for (const std::string& key : {std::string(), std::string(200, 'k'), std::string("pmr-1")}) {
    const std::string out = managed_idempotency_key(key);
    // The length must hold before the fixed positions are read, hence ASSERT. The shape is that of
    // a version 5 UUID in lower case: '5' at index 14 and a variant digit of 8, 9, a or b at index
    // 19.
    ASSERT_EQ(out.size(), 36u);
    EXPECT_EQ(out[8], '-');
    EXPECT_EQ(out[13], '-');
    EXPECT_EQ(out[18], '-');
    EXPECT_EQ(out[23], '-');
    EXPECT_EQ(out[14], '5');
    EXPECT_NE(std::string("89ab").find(out[19]), std::string::npos);
    EXPECT_EQ(out.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
  }
}

}  // namespace
}  // namespace kiv::ai
