// The suggestion centre's one reply: a digest of the unread mail the web UI
// names, the conversations waiting three days or more for an answer with
// the contact's pending commitments, and the senders worth unsubscribing
// from. The AI failing never fails the reply: the digest is then empty and
// marked partial.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "app/dispatch/args.h"
#include "app/envelope.h"
#include "mail-ai/assist/assist_results.h"
#include "platform/async_runtime.h"

namespace kiv::app {

inline constexpr std::string_view kDigestStoreBusy = "存储忙";
inline constexpr std::string_view kTooManyDigestMessages = "Too many digest messages";
inline constexpr std::size_t kMaxDigestMessages = 200;

struct FollowUpRow {
  std::string threadKey;
  std::string withAddr;
  std::string subject;
  std::int64_t lastSentAt = 0;
};

// `messageClass` as the web UI wrote it; rows naming no class are dropped
// later, not refused.
struct UnsubRow {
  std::string fromAddr;
  std::uint32_t unread = 0;
  std::string messageClass;
  bool hasUnsubscribe = false;
};

// An object with every key once (others ignored) or an array of four in
// field order.
template <>
struct ArgReader<FollowUpRow> {
  static std::expected<FollowUpRow, std::string> read(const json::Value& v);
};
template <>
struct ArgReader<UnsubRow> {
  static std::expected<UnsubRow, std::string> read(const json::Value& v);
};

// Under one hold of the store lock: the senders and previews of the named
// messages that are unread, undeleted and of an account AI may read, in
// the order named (a repeated id twice), and their count.
std::expected<std::pair<std::vector<ai::DigestItem>, std::uint32_t>, AppError> collect_digest_items(
    AppState& state, const std::vector<std::string>& message_ids);

// The digest on the blocking pool; every failure gives the empty digest
// and true.
platform::Task<std::pair<ai::DailyDigest, bool>> run_suggestion_digest(
    AppState& state, std::vector<ai::DigestItem> items, std::uint32_t unread);

namespace commands {

platform::Task<Envelope> ai_suggestions(AppState& state, std::vector<std::string> digestMessageIds,
                                        std::vector<FollowUpRow> follow,
                                        std::vector<UnsubRow> unsubscribe);

}  // namespace commands
}  // namespace kiv::app
