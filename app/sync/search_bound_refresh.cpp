#include "app/sync/search_bound_refresh.h"

// g++ 12 at -O2 reports the Asio awaitable frames of these coroutines as
// freed by a mismatched operator delete; the frame's new and delete are
// Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <utility>

#include "app/app_state.h"
#include "base/log.h"
#include "mail-core/store/search_bound.h"

namespace kiv::app::sync {
namespace {

using Clock = std::chrono::steady_clock;

// `work` on the store connection under one hold of the store lock, on the
// blocking pool; the lock is taken anew for each, so whoever waits for it
// gets it between two.
template <class T, class F>
platform::Task<store::Result<T>> under_store_lock(AppState& state, platform::AsyncRuntime& runtime,
                                                  SearchBoundRefreshStats& stats, F work) {
  auto [result, held] = co_await runtime.blocking(
      [&state, work = std::move(work)]() -> std::pair<store::Result<T>, std::chrono::nanoseconds> {
        const auto from = Clock::now();
        auto guard = state.store.lock();
        if (!guard) return {std::unexpected(mail::MailError::internal("storage lock")), {}};
        store::Result<T> done = work(**guard);
        guard.reset();
        return {std::move(done), Clock::now() - from};
      });
  stats.longest_hold = std::max(stats.longest_hold, held);
  co_return std::move(result);
}

}  // namespace

platform::Task<SearchBoundRefreshStats> refresh_search_bound(AppState& state,
                                                             platform::AsyncRuntime& runtime,
                                                             std::uint32_t batch_rows) {
  SearchBoundRefreshStats stats;
  auto failed = [&stats](mail::MailError error) {
    log::line("store", "search bound not refreshed: " + mail::format_mail_error(error));
    stats.error = std::move(error);
  };
  for (;;) {
    auto batch = co_await under_store_lock<store::SearchBoundRefresh>(
        state, runtime, stats, [batch_rows](const store::MailStore& store) {
          return store::store_refresh_search_bound(store, batch_rows);
        });
    ++stats.batches;
    if (!batch) {
      failed(std::move(batch.error()));
      co_return stats;
    }
    stats.rows += batch->indexed;
    if (batch->indexed > 0) {
      // The merging the batch left, in a hold of its own.
      auto merged =
          co_await under_store_lock<void>(state, runtime, stats, [](const store::MailStore& store) {
            return store::store_merge_search_bound(store, kSearchBoundMergePages);
          });
      if (!merged) {
        failed(std::move(merged.error()));
        co_return stats;
      }
    }
    if (!batch->more) co_return stats;
  }
}

}  // namespace kiv::app::sync
