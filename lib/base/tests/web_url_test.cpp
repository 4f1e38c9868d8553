/*
 * Pins how parse() normalises a URL, by comparing href() and the host kind over a table of inputs,
 * and refuses texts that are relative or have an unusable host or port. A second test reads the
 * single parts of a parsed URL.
 */
#include "base/web_url.h"

#include <gtest/gtest.h>

namespace kiv::url {
namespace {

// Expected serialisations as Node's URL writes them.
TEST(WebUrlTest, SerialisesAsTheUrlStandard) {
  struct Case {
    const char* input;
    const char* href;  // nullptr: does not parse
    HostKind kind;
  };
  // Numeric hosts become dotted IPv4: 2130706433 is 127 * 16777216 + 1, and in "0x7f.1" the last
  // part fills the remaining three bytes, so both give 127.0.0.1. The default port is dropped, 443
  // for https and 80 for http, while 8443 stays. Tabs vanish, backslashes act as slashes, and
  // "%2e%2E" counts as "..".
  const Case cases[] = {
      {"https://API.KIV.Example:443/a/b.deb", "https://api.kiv.example/a/b.deb", HostKind::Domain},
      {"https://0x7f.1/x", "https://127.0.0.1/x", HostKind::Ipv4},
      {"https://2130706433/x", "https://127.0.0.1/x", HostKind::Ipv4},
      {"https://[::1]/x", "https://[::1]/x", HostKind::Ipv6},
      {"https://api.kiv.example:8443/x", "https://api.kiv.example:8443/x", HostKind::Domain},
      {"https://u:p@api.kiv.example/x", "https://u:p@api.kiv.example/x", HostKind::Domain},
      {"https://api.kiv.example/x#", "https://api.kiv.example/x#", HostKind::Domain},
      {"https://api.kiv.\texample/p\ta", "https://api.kiv.example/pa", HostKind::Domain},
      {"https:\\\\api.kiv.example\\a\\b.deb", "https://api.kiv.example/a/b.deb", HostKind::Domain},
      {"https://%61pi.kiv.example/x", "https://api.kiv.example/x", HostKind::Domain},
      {"https://api.kiv.example/a/./b/../c.deb?q=1 2", "https://api.kiv.example/a/c.deb?q=1%202",
       HostKind::Domain},
      {"http://api.kiv.example:80/", "http://api.kiv.example/", HostKind::Domain},
      {"https://\xEF\xBD\x81\xEF\xBD\x90\xEF\xBD\x89.kiv.example/x", "https://api.kiv.example/x",
       HostKind::Domain},
      {"https://api.kiv.example/%2e%2E/x y", "https://api.kiv.example/x%20y", HostKind::Domain},
      {"foo:bar", "foo:bar", HostKind::None},
      {"https://a b/", nullptr, HostKind::None},
      {"https:///", nullptr, HostKind::None},
      {"https://h:99999/", nullptr, HostKind::None},
      {"/relative/path", nullptr, HostKind::None},
      {"https://256.256.256.256/", nullptr, HostKind::None},
  };
  for (const auto& c : cases) {
    auto u = parse(c.input);
    // A refused input has no href or host kind to compare, so the loop moves on.
    if (!c.href) {
      EXPECT_FALSE(u) << c.input;
      continue;
    }
    ASSERT_TRUE(u) << c.input;
    EXPECT_EQ(u->href(), c.href) << c.input;
    EXPECT_EQ(u->host_kind, c.kind) << c.input;
  }
}

TEST(WebUrlTest, KeepsTheFactsTheChecksLookAt) {
  auto u = parse("https://u:p@api.kiv.example:8443/x#");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->username, "u");
  EXPECT_EQ(u->password, "p");
  EXPECT_EQ(u->port_or_default(), 8443);
  ASSERT_TRUE(u->fragment);
  // A bare '#' gives a fragment that is present but empty, which differs from having none; href()
  // keeps the '#' for it.
  EXPECT_EQ(*u->fragment, "");
  auto d = parse("https://api.kiv.example:443/x");
  ASSERT_TRUE(d);
  // Port 443 was written out but is the https default, so it is stored as no port and supplied
  // again by port_or_default.
  EXPECT_FALSE(d->port);
  EXPECT_EQ(d->port_or_default(), 443);
}

}  // namespace
}  // namespace kiv::url
