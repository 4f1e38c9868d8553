/*
 * Decides which senders of a folder can be cleared out and words the result as one line. A
 * sender's statistics are matched against the keyword list; a hit protects all its messages,
 * because only one sample subject and the address are looked at. Senders with enough messages
 * become groups, biggest first, and the groups are then added up into totals and text. Nothing is
 * kept between calls.
 */
#include "mail-ai/assist/cleanup.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "mail-core/content/sanitize_text.h"

namespace kiv::ai {
namespace {

// In this order: the order decides which keyword a match reports.
constexpr std::array<std::string_view, 43> kCategoryKeywords = {
    // Verification codes.
    "验证码", "校验码", "动态码", "短信码", "verification code", "one-time code", "otp",
    "security code", "2fa",
    // Trips and bookings.
    "行程", "行程单", "电子客票", "订单", "订单号", "预订", "预定确认", "itinerary", "booking",
    "reservation", "order confirmation",
    // Flights.
    "e-ticket", "登机", "登机牌", "值机", "boarding pass", "check-in", "checkin", "gate change",
    "登机口",
    // Bills and payments.
    "账单", "对账单", "发票", "收据", "付款", "扣款", "交易", "报销", "invoice", "receipt",
    "statement", "payment", "charged", "refund"};

// Rounds halves up: 1 unread of 8 is 12.5 and gives 13. A count of zero returns early because 0/0
// would have no value to convert, and the clamp keeps an unread number above the count at 100,
// within the byte.
std::uint8_t unread_percent(std::uint32_t unread, std::uint32_t count) {
  if (count == 0) return 0;
  const double share = std::round(static_cast<double>(unread) * 100.0 / count);
  return static_cast<std::uint8_t>(std::clamp(share, 0.0, 100.0));
}

bool is_protected(const store::SenderStat& stat) {
  return contains_any_keyword(stat.sample_subject, stat.from_addr).has_value();
}

}  // namespace

std::optional<std::string_view> contains_any_keyword(std::string_view first,
                                                     std::string_view second) {
  std::string joined;
  joined.reserve(first.size() + 1 + second.size());
  // The space keeps the end of one text and the start of the other from joining into a keyword, as
  // "o" and "tp" would.
  joined.append(first).append(1, ' ').append(second);
  // Only the text is lower-cased here, so a keyword added to the list must already be in lower
  // case to match.
  const std::string text = mail::text::unicode_lower(joined);
  // The first entry in the list wins, not the earliest in the text: a subject with "行程单" reports
  // "行程", which stands before it.
  for (std::string_view keyword : kCategoryKeywords) {
    if (text.find(keyword) != std::string::npos) return keyword;
  }
  return std::nullopt;
}

std::pair<std::uint32_t, std::uint32_t> split_protected_count(const store::SenderStat& stat) {
  if (is_protected(stat)) return {0, stat.count};
  return {stat.count, 0};
}

std::vector<CleanupGroup> build_cleanup_groups(std::vector<store::SenderStat> stats,
                                               std::uint32_t minimum) {
  std::vector<CleanupGroup> groups;
  for (store::SenderStat& stat : stats) {
    if (stat.count < minimum) continue;
    // Must run before the address is moved into the group, since the match reads it.
    const bool protect = is_protected(stat);
    // A negative byte total becomes 0; converted to unsigned it would turn huge and sort first.
    groups.push_back({.key = std::move(stat.from_addr),
                      .oldest = std::move(stat.oldest),
                      .bytes = stat.bytes > 0 ? static_cast<std::uint64_t>(stat.bytes) : 0,
                      .count = stat.count,
                      .protected_count = protect ? stat.count : 0,
                      .kind = store::MatchKind::fromAddr,
                      .unread_percent = unread_percent(stat.unread, stat.count)});
  }
  // The address breaks ties, so senders of equal size come out in the same order whatever the
  // input order.
  std::stable_sort(groups.begin(), groups.end(), [](const CleanupGroup& a, const CleanupGroup& b) {
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    return a.key < b.key;
  });
  return groups;
}

std::string cleanup_size_text(std::uint64_t bytes) {
  const double mb = static_cast<double>(bytes) / 1048576.0;
  // nearbyint rounds to the nearest value, halves to the even neighbour.
  if (mb < 1024) return fmt::format("{} MB", static_cast<std::uint64_t>(std::nearbyint(mb)));
  // Rounded to one decimal before formatting: 1536 MiB is 1.5 GB.
  return fmt::format("{:.1f} GB", std::nearbyint(mb / 1024.0 * 10.0) / 10.0);
}

CleanupSummary summarize_cleanup_groups(std::vector<CleanupGroup> groups) {
  CleanupSummary summary;
  for (const CleanupGroup& g : groups) {
    // Capped at the count so the unsigned subtraction cannot wrap: count 3 with 5 protected gives
    // 0 movable.
    const std::uint32_t p = std::min(g.count, g.protected_count);
    summary.movable += g.count - p;
    summary.protected_count += p;
    // Bytes are known only for the whole group, so 10 messages with 4 protected add 6 movable but
    // no size.
    if (p == 0) summary.bytes += g.bytes;
  }
  summary.groups = groups.size() > std::numeric_limits<std::uint32_t>::max()
                       ? 0
                       : static_cast<std::uint32_t>(groups.size());
  summary.text = fmt::format("{} 组 · {} 封 · {} · 另 {} 封受保护", summary.groups, summary.movable,
                             cleanup_size_text(summary.bytes), summary.protected_count);
  return summary;
}

}  // namespace kiv::ai
