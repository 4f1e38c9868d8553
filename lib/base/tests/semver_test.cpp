/*
 * Pins which version texts parse() accepts and how compare() orders them, each from a table run
 * through one loop. The order takes in the build part, which Semantic Versioning itself leaves out
 * of precedence.
 */
#include "base/semver.h"

#include <gtest/gtest.h>

namespace kiv::semver {
namespace {

TEST(SemverTest, ReadsOnlyStrictVersions) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The largest unsigned 64-bit number is accepted, and one more is refused instead of wrapping.
  // Leading zeros are refused in the three main numbers and in all-digit pre-release parts, but
  // allowed in the build part, as in "+07".
  const Case cases[] = {
      {"1.2.3", true},
      {"0.3.0", true},
      {"1.0.0-alpha.1", true},
      {"1.0.0-x-y.7+b.007", true},
      {"1.0.0+07", true},
      {"18446744073709551615.0.0", true},
      {"v1.2.3", false},
      {"1.2", false},
      {"1.2.3.4", false},
      {"01.2.3", false},
      {"1.2.3-", false},
      {"1.2.3-01", false},
      {"1.2.3-a..b", false},
      {"1.2.3+", false},
      {"1.2.3 ", false},
      {" 1.2.3", false},
      {"1.2.3-a_b", false},
      {"18446744073709551616.0.0", false},
      {"", false},
      {"1.2.3+a+b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.text).has_value(), c.ok) << c.text;
  }
  auto v = parse("1.0.0-beta.2+build.7");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_string(*v), "1.0.0-beta.2+build.7");
}

TEST(SemverTest, OrdersWithTheBuildPartAsLastTieBreaker) {
  // Each pair: the first is smaller than the second.
  const std::pair<const char*, const char*> ascending[] = {
      {"1.2.0", "1.2.0+2"},
      {"1.2.0+7", "1.2.0+07"},  // same value: fewer leading zeros is smaller
      {"1.2.0+2", "1.2.0+10"},
      {"1.2.0+9", "1.2.0+a"},  // all-digit before any other
      {"1.2.0+a", "1.2.0+a.1"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-rc.1", "1.0.0"},
      {"1.0.0", "1.0.1"},
      {"1.9.0", "1.10.0"},
      {"0.3.0", "0.4.0"},
  };
  for (const auto& [a, b] : ascending) {
    auto va = parse(a), vb = parse(b);
    ASSERT_TRUE(va && vb) << a << " " << b;
    EXPECT_TRUE(compare(*va, *vb) < 0) << a << " < " << b;
    // Both directions are checked, so a compare() that answered "smaller" for every pair would
    // fail.
    EXPECT_TRUE(compare(*vb, *va) > 0) << b << " > " << a;
  }
  // Only an identical build part leaves two versions equal, since "+7" and "+07" differ above.
  EXPECT_TRUE(compare(*parse("1.2.0+7"), *parse("1.2.0+7")) == 0);
}

}  // namespace
}  // namespace kiv::semver
