// How the balance and the catalogue combine into the managed status: only
// usable buckets, their remaining credits never below 0 and never wrapped,
// the service's order kept.
#include <gtest/gtest.h>

#include <limits>

#include "mail-ai/managed/status.h"

namespace kiv::ai::managed {
namespace {

// Taking 1 from kMin or -1 from kMax overflows a signed 64-bit value, which C++ leaves undefined,
// so these ends test the bounds.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(ManagedStatus, RemainingCredits) {
  struct Case {
    std::int64_t approved, spent, reserved, remaining;
  };
  // Remaining is approved minus spent minus reserved, held between 0 and kMax: 10 - 2 - 1 is 7,
  // while 10 - 8 - 5 is -3 and becomes 0. The bound applies to the result and not to the inputs,
  // so -5 - (-10) still gives 5.
  const Case cases[] = {
      {10, 2, 1, 7},      {10, 8, 5, 0},         {0, 0, 0, 0},
      {kMin, 1, 0, 0},    {kMax, -1, 0, kMax},   {kMax, -1, -1, kMax},
      {5, kMin, 0, kMax}, {kMin, kMax, kMax, 0}, {-5, -10, 0, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.approved << " " << c.spent << " " << c.reserved);
    EXPECT_EQ(remaining_micro(Bucket{"t", c.approved, c.spent, c.reserved, true}), c.remaining);
  }
}

TEST(ManagedStatus, CombineKeepsOrderAndDropsUnusableBuckets) {
  Balance balance;
  balance.enabled = false;
  balance.summary = {5, 2, 1};
  // Bucket "a" is the unusable one and must vanish with its 100 credits. Bucket "c" is overdrawn,
  // 1 - 5 = -4, yet stays listed with 0.
  balance.buckets = {{"b", 10, 1, 0, true}, {"a", 100, 0, 0, false}, {"c", 1, 5, 0, true}};
  // "z" before "y", and "m2" before "m1" below, are out of alphabetical order, so sorting would
  // fail the test.
  balance.next_grants = {{"z", 3}, {"y", 4}};
  Models models;
  models.data.resize(2);
  models.data[0].id = "m2";
  models.data[1].id = "m1";
  const ManagedStatus status = combine_managed_status(balance, models);
  EXPECT_FALSE(status.enabled);
  EXPECT_EQ(status.available_micro, 5);
  EXPECT_EQ(status.reserved_micro, 2);
  EXPECT_EQ(status.debt_micro, 1);
  ASSERT_EQ(status.buckets.size(), 2u);
  EXPECT_EQ(status.buckets[0].expires_at, "b");
  EXPECT_EQ(status.buckets[0].remaining_micro, 9);
  EXPECT_EQ(status.buckets[1].expires_at, "c");
  EXPECT_EQ(status.buckets[1].remaining_micro, 0);
  ASSERT_EQ(status.next_grants.size(), 2u);
  EXPECT_EQ(status.next_grants[0].at, "z");
  EXPECT_EQ(status.next_grants[1].credits_micro, 4);
  ASSERT_EQ(status.models.size(), 2u);
  EXPECT_EQ(status.models[0].id, "m2");
}

}  // namespace
}  // namespace kiv::ai::managed
