// Bringing the structured search's word bound up to date after a sync pass:
// the pass only queued the rows it stored (store/search_bound.h), and this
// indexes them afterwards, in short batches on the blocking pool, each one
// hold of the store lock, so a command or another pass waits at most one
// batch. Until then searches read the queued rows as well.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "mail-core/mail_error.h"
#include "platform/async_runtime.h"

namespace kiv::app {
struct AppState;
}

namespace kiv::app::sync {

// A batch of 128 rows, then a merge step of 200 pages: at 10,000 messages
// each hold about 15 ms, at most about 0.1 s.
inline constexpr std::uint32_t kSearchBoundBatchRows = 128;
inline constexpr std::uint32_t kSearchBoundMergePages = 200;

struct SearchBoundRefreshStats {
  std::uint64_t rows = 0;
  std::uint32_t batches = 0;
  std::chrono::nanoseconds longest_hold{0};
  std::optional<mail::MailError> error;  // the batch that failed ends the refresh
};

// Batches, each followed by a merge step, until the queue is empty (or a
// step fails: logged, and the rows stay queued for the next time).
platform::Task<SearchBoundRefreshStats> refresh_search_bound(
    AppState& state, platform::AsyncRuntime& runtime,
    std::uint32_t batch_rows = kSearchBoundBatchRows);

}  // namespace kiv::app::sync
