// The cleanup assistants' logic: the category keywords that protect a
// message (codes, trips, tickets, bills), the sender groups offered for
// clearing out, and their one-line summary. Plain computations: no lock,
// no store, no failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail-core/store/contacts.h"
#include "mail-core/store/labels.h"

namespace kiv::ai {

// The minimum number of messages that makes a sender a cleanup candidate.
inline constexpr std::uint32_t kCleanupMinimumCount = 5;

// One sender of a folder offered for clearing out.
struct CleanupGroup {
  std::string key;  // the sender address as stored
  std::string oldest;
  std::uint64_t bytes = 0;
  std::uint32_t count = 0;
  std::uint32_t protected_count = 0;  // count when the sender is protected, else 0
  store::MatchKind kind = store::MatchKind::fromAddr;
  std::uint8_t unread_percent = 0;

  bool operator==(const CleanupGroup&) const = default;
};

struct CleanupSummary {
  std::string text;
  std::uint64_t bytes = 0;  // of the groups without protected messages
  std::uint32_t groups = 0;
  std::uint32_t movable = 0;
  std::uint32_t protected_count = 0;

  bool operator==(const CleanupSummary&) const = default;
};

// The first keyword of the list found in `first`, a space and `second`,
// lower-cased; plain substrings, no word boundaries.
std::optional<std::string_view> contains_any_keyword(std::string_view first,
                                                     std::string_view second);

// (movable, protected) of one sender: all protected when its sample subject
// and address hold a keyword.
std::pair<std::uint32_t, std::uint32_t> split_protected_count(const store::SenderStat& stat);

// Senders with at least `minimum` messages, largest first, ties by address.
std::vector<CleanupGroup> build_cleanup_groups(std::vector<store::SenderStat> stats,
                                               std::uint32_t minimum);

// "<groups> 组 · <movable> 封 · <size> · 另 <protected> 封受保护"; a group
// with any protected message adds no bytes.
CleanupSummary summarize_cleanup_groups(std::vector<CleanupGroup> groups);

// "1023 MB" below 1024 MiB (whole MiB, halves to even), else "1.5 GB".
std::string cleanup_size_text(std::uint64_t bytes);

}  // namespace kiv::ai
