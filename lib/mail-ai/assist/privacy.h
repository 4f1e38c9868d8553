// The privacy log of AI operations: each operation notes, after its model
// call, one short line of what it did. The line is redacted before it is
// kept, so no key-like token, bearer credential, address, one-time code or
// phone number lands in the log whatever the caller wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::ai {

// Kind codes of the assistants' entries.
inline constexpr std::uint8_t kPrivacyKindAssistant = 3;
inline constexpr std::uint8_t kPrivacyKindClassify = 8;

struct PrivacyLogEntry {
  std::string operation;
  std::string detail;
  std::uint64_t recorded_at = 0;  // Unix seconds
  std::uint64_t count = 0;
  bool flag = false;
  std::uint8_t kind = 0;

  bool operator==(const PrivacyLogEntry&) const = default;
};

// Append-only, behind one mutex. The log keeps the newest `kMaxEntries`;
// older ones go first, so a long-lived back end holds a bounded list.
class PrivacyLog {
 public:
  static constexpr std::size_t kMaxEntries = 10'000;

  // Under the mutex; a poisoned log drops the entry silently.
  void push(PrivacyLogEntry entry);
  std::vector<PrivacyLogEntry> entries() const;
  // Tests: as after a holder died mid-append.
  void poison();

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  std::deque<PrivacyLogEntry> entries_;
};

void push_shared_log_entry(PrivacyLog& log, PrivacyLogEntry entry);

// Three passes, each on the output of the one before: key-like tokens and
// the word after "Bearer" become "[redacted]"; addresses become "a***@d";
// one-time codes become "*" per digit and phone numbers keep their first
// three and last four digits.
std::string redact_privacy_text(std::string_view text);

// The entry of one assistant: the detail redacted, stamped with the clock,
// flag set.
void record_privacy_event(PrivacyLog& log, std::uint8_t kind, std::string_view operation,
                          std::uint64_t count, std::string detail);

}  // namespace kiv::ai
