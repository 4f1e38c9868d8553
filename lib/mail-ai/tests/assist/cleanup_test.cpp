// The cleanup assistants' logic: the keyword table, protection, the
// groups (minimum, order, unread share) and the summary line; and the
// unsubscribe candidates.
#include "mail-ai/assist/cleanup.h"

#include <gtest/gtest.h>

#include "mail-ai/assist/unsubscribe_candidates.h"

namespace kiv::ai {
namespace {

using store::MessageClass;
using store::SenderStat;

constexpr std::uint64_t kMiB = 1048576;

// The two texts are joined with one space and searched without regard to case. The result is the
// keyword as the list spells it, so INVOICE gives invoice, and list order decides when several
// match.
TEST(CleanupKeywordTest, Table) {
  struct Case {
    const char* first;
    const char* second;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"Your INVOICE for May", "billing@shop.test", "invoice"},
      {"VERIFICATION CODE inside", "", "verification code"},
      {"Online Check-In opens", "", "check-in"},
      {"your boarding", "pass@air.test", "boarding pass"},  // joined by the space
      {"Friday gate", "change@air.test", "gate change"},
      {"hotpot night", "", "otp"},  // plain substrings
      {"", "receipt@shop.test", "receipt"},
      {"hello", "booking@hotel.test", "booking"},
      {"订单号 12345", "", "订单"},  // the earlier keyword of the list wins
      {"您的验证码", "", "验证码"},
      {"weekly digest", "news@site.test", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contains_any_keyword(c.first, c.second), c.want) << c.first << " | " << c.second;
  }
}

// The default subject holds no keyword, so a sender is unprotected unless the test passes another
// one. The cast is needed because bytes is signed in SenderStat and braces reject a narrowing
// conversion.
SenderStat stat(std::string from, std::uint32_t count, std::uint64_t bytes,
                std::string subject = "Weekly deals", std::uint32_t unread = 0,
                std::string oldest = "2026-01-01") {
  return {.from_addr = std::move(from),
          .oldest = std::move(oldest),
          .sample_subject = std::move(subject),
          .bytes = static_cast<std::int64_t>(bytes),
          .count = count,
          .unread = unread};
}

TEST(CleanupGroupsTest, MinimumOrderProtectionAndUnreadShare) {
  // The sender with four messages is dropped despite having the most bytes. The rest go by bytes,
  // largest first: 500, then three with 100, which are ordered by key. Addresses that differ only
  // in case remain separate groups.
  auto groups = build_cleanup_groups(
      {
          stat("four@x.test", 4, 900),
          stat("five@x.test", 5, 100, "Weekly", 1, ""),
          stat("bills@x.test", 6, 500, "Your Invoice"),
          stat("b@x.test", 8, 100, "News", 3),
          stat("B@x.test", 8, 100, "News", 1),
      },
      kCleanupMinimumCount);
  std::vector<std::string> keys;
  for (const auto& g : groups) keys.push_back(g.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"bills@x.test", "B@x.test", "b@x.test", "five@x.test"}))
      << "four messages are too few; equal bytes in byte order, capitals first";
  // The sample subject holds a keyword, and that protects all six messages of the sender.
  EXPECT_EQ(groups[0].protected_count, 6u);
  EXPECT_EQ(groups[1].unread_percent, 13) << "12.5 rounds away from zero";
  // 3 of 8 is 37.5, which becomes 38 under half-to-even rounding too; only the 12.5 above tells
  // the two rules apart.
  EXPECT_EQ(groups[2].unread_percent, 38);
  EXPECT_EQ(groups[3], (CleanupGroup{.key = "five@x.test",
                                     .oldest = "",
                                     .bytes = 100,
                                     .count = 5,
                                     .protected_count = 0,
                                     .kind = store::MatchKind::fromAddr,
                                     .unread_percent = 20}));
  // The first pair is unread and total, the second holds the wanted percentage and an unused 0.
  const std::pair<std::uint32_t, std::uint32_t> shares[][2] = {
      {{1, 3}, {33, 0}}, {{2, 3}, {67, 0}}, {{0, 5}, {0, 0}}, {{5, 5}, {100, 0}}};
  for (const auto& share : shares) {
    // The minimum is 1 here so that totals as small as 2 or 3 still form a group.
    auto one = build_cleanup_groups({stat("s@x.test", share[0].second, 1, "x", share[0].first)}, 1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].unread_percent, share[1].first) << share[0].first << "/" << share[0].second;
  }
  EXPECT_TRUE(build_cleanup_groups({}, 5).empty());
}

// The pair is unprotected, then protected. The split is all or nothing, because one sample subject
// decides for the whole sender.
TEST(CleanupGroupsTest, SplitProtectedCount) {
  EXPECT_EQ(split_protected_count(stat("a@x.test", 7, 1, "Your receipt")),
            (std::pair<std::uint32_t, std::uint32_t>{0, 7}));
  EXPECT_EQ(split_protected_count(stat("a@x.test", 7, 1, "News")),
            (std::pair<std::uint32_t, std::uint32_t>{7, 0}));
  EXPECT_EQ(split_protected_count(stat("a@x.test", 0, 1, "invoice")),
            (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
}

CleanupGroup group(std::uint64_t bytes, std::uint32_t count, std::uint32_t protect = 0) {
  CleanupGroup g;
  g.key = "k";
  g.bytes = bytes;
  g.count = count;
  g.protected_count = protect;
  return g;
}

TEST(CleanupSummaryTest, Headlines) {
  struct Case {
    const char* name;
    std::vector<CleanupGroup> groups;
    std::string want;
    std::uint64_t bytes;
  };
  // From 1024 MiB the size is shown in GB with one decimal, so 1536 MiB reads 1.5 GB, while 1023.4
  // MiB stays in whole MB. Halves go to the even number here, unlike the unread share, which
  // rounds them up.
  const Case cases[] = {
      {"nothing", {}, "0 组 · 0 封 · 0 MB · 另 0 封受保护", 0},
      {"1536 MiB",
       {group(1024 * kMiB, 5), group(512 * kMiB, 6)},
       "2 组 · 11 封 · 1.5 GB · 另 0 封受保护",
       1536 * kMiB},
      {"1023.4 MiB",
       {group(1023 * kMiB + 4 * kMiB / 10, 5)},
       "1 组 · 5 封 · 1023 MB · 另 0 封受保护",
       1023 * kMiB + 4 * kMiB / 10},
      {"a half MiB goes to the even 0",
       {group(kMiB / 2, 5)},
       "1 组 · 5 封 · 0 MB · 另 0 封受保护",
       kMiB / 2},
      {"1.5 MiB goes to the even 2",
       {group(3 * kMiB / 2, 5)},
       "1 组 · 5 封 · 2 MB · 另 0 封受保护",
       3 * kMiB / 2},
      {"a protected group adds no bytes",
       {group(10 * kMiB, 5), group(90 * kMiB, 6, 6)},
       "2 组 · 5 封 · 10 MB · 另 6 封受保护",
       10 * kMiB},
      {"more protected than messages counts as all",
       {group(kMiB, 5, 9)},
       "1 组 · 0 封 · 0 MB · 另 5 封受保护",
       0},
  };
  for (const auto& c : cases) {
    auto summary = summarize_cleanup_groups(c.groups);
    EXPECT_EQ(summary.text, c.want) << c.name;
    // The byte total stays exact, since only the text is rounded, and it leaves out protected
    // groups.
    EXPECT_EQ(summary.bytes, c.bytes) << c.name;
    // Protected groups still count as groups, even when they add no messages or bytes.
    EXPECT_EQ(summary.groups, c.groups.size()) << c.name;
  }
}

TEST(UnsubscribeCandidatesTest, SelectionAndOrder) {
  using C = UnsubscribeCandidate;
  // A sender needs at least 3 messages, the newsletter or promotion class, a true last field and
  // an address that is not blank. Failing one of these is enough: 50 messages do not save the
  // entry whose last field is false.
  auto kept = select_unsubscribe_candidates({
      {"two@x.test", 2, MessageClass::newsletter, true},
      {"three@x.test", 3, MessageClass::newsletter, true},
      {"noheader@x.test", 50, MessageClass::promotion, false},
      {"important@x.test", 9, MessageClass::important, true},
      {"note@x.test", 9, MessageClass::notification, true},
      {"  ", 9, MessageClass::promotion, true},
      {" spaced@x.test ", 5, MessageClass::promotion, true},
      {"b@x.test", 5, MessageClass::newsletter, true},
      {"a@x.test", 5, MessageClass::promotion, true},
      {"a@x.test.", 5, MessageClass::promotion, true},
  });
  // Higher counts come first, and equal counts go by address in byte order, so the leading space
  // sorts before a letter and an address before its longer form. Addresses are neither trimmed nor
  // merged: the spaces stay, and the one ending in a dot is its own entry.
  EXPECT_EQ(kept, (std::vector<C>{{" spaced@x.test ", 5, MessageClass::promotion, true},
                                  {"a@x.test", 5, MessageClass::promotion, true},
                                  {"a@x.test.", 5, MessageClass::promotion, true},
                                  {"b@x.test", 5, MessageClass::newsletter, true},
                                  {"three@x.test", 3, MessageClass::newsletter, true}}));
  EXPECT_TRUE(select_unsubscribe_candidates({}).empty());
}

}  // namespace
}  // namespace kiv::ai
