// What the summary and digest operations take and answer.
#pragma once

#include <cstdint>
#include <string>

namespace kiv::ai {

// The summary of the thread of one message: the id it was asked for, the
// model's text (untrusted, shown as text only) and the messages it covers.
struct ThreadSummary {
  std::string message_id;
  std::string text;
  std::uint32_t message_count = 0;

  bool operator==(const ThreadSummary&) const = default;
};

// One unread message as the digest sees it.
struct DigestItem {
  std::string sender;
  std::string preview;
};

// The digest's sentence (empty for nothing to digest), the characters of
// mail it sent (previews counted up to 120 each) and the unread count.
struct DailyDigest {
  std::string text;
  std::uint64_t egressChars = 0;
  std::uint32_t unread = 0;

  bool operator==(const DailyDigest&) const = default;
};

}  // namespace kiv::ai
