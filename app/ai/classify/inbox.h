// The smart-inbox commands: `ai_classify_now` labels the newest unlabelled
// messages of a folder (rules first, then the summarizer model, through the
// journal claim so a message reaches the model at most once) and answers
// how many it labelled; `ai_inbox_buckets` lists the folder's labelled
// messages per class.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai/assist/cleanup.h"
#include "app/ai/assist/unsubscribe.h"
#include "app/app_state.h"
#include "app/envelope.h"
#include "mail-ai/classify/outcome.h"
#include "mail-core/store/labels.h"
#include "platform/async_runtime.h"

namespace kiv::app {

inline constexpr std::string_view kBucketLimitRange = "limit 需在 1–1000";
inline constexpr std::uint32_t kClassifyRunLimit = 100;
// What the smart-inbox view asks for when it names no limit.
inline constexpr std::uint32_t kDefaultBucketLimit = 200;

// The newest unlabelled, undeleted messages of the folder that no run has
// claimed yet, at most `limit`, and the account of the first of them. A
// message an earlier run claimed (its chunk may have failed) is read past,
// so it never holds later mail back. Runs under the caller's store lock.
struct UnclaimedCandidates {
  std::vector<store::ClassifyCandidate> candidates;
  std::string account_id;
};
std::expected<UnclaimedCandidates, mail::MailError> read_unclaimed_candidates(
    const store::MailStore& store, ai::AiHooks& hooks, std::string_view folder_id,
    std::uint32_t limit);

// The labels of one run, under one hold of the store lock: the messages'
// accounts read together, then every label row and rule hit in one
// transaction (the rows before a failing one are kept). A message gone from
// the store or now of another account is skipped. `written` counts the
// labels written.
std::expected<void, ai::AiError> write_back_labels(StoreLock& store, std::string_view account_id,
                                                   const std::vector<ai::LabelOutcome>& outcomes,
                                                   std::uint32_t& written);

namespace commands {

platform::Task<Envelope> ai_classify_now(AppState& state, std::string folderId);
platform::Task<Envelope> ai_inbox_buckets(AppState& state, std::string folderId,
                                          std::optional<std::uint32_t> limit);

}  // namespace commands
}  // namespace kiv::app
