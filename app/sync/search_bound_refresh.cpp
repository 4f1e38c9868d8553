#include "app/sync/search_bound_refresh.h"

// g++ 12 at -O2 reports the Asio awaitable frames of these coroutines as
// freed by a mismatched operator delete; the frame's new and delete are
// Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include "app/app_state.h"
#include "base/log.h"
#include "mail-core/store/search_bound.h"

namespace kiv::app::sync {

platform::Task<SearchBoundRefreshStats> refresh_search_bound(AppState& state,
                                                             platform::AsyncRuntime& runtime,
                                                             std::uint32_t batch_rows) {
  using Clock = std::chrono::steady_clock;
  SearchBoundRefreshStats stats;
  for (;;) {
    struct Batch {
      store::Result<store::SearchBoundRefresh> done;
      std::chrono::nanoseconds held{0};
    };
    // The lock is taken anew for each batch, so whoever waits for it gets it
    // between two.
    Batch batch = co_await runtime.blocking([&state, batch_rows]() -> Batch {
      const auto from = Clock::now();
      auto guard = state.store.lock();
      if (!guard) return {std::unexpected(mail::MailError::internal("storage lock")), {}};
      auto done = store::store_refresh_search_bound(**guard, batch_rows);
      guard.reset();
      return {std::move(done), Clock::now() - from};
    });
    ++stats.batches;
    stats.longest_hold = std::max(stats.longest_hold, batch.held);
    if (!batch.done) {
      log::line("store",
                "search bound not refreshed: " + mail::format_mail_error(batch.done.error()));
      stats.error = std::move(batch.done.error());
      co_return stats;
    }
    stats.rows += batch.done->indexed;
    if (!batch.done->more) co_return stats;
  }
}

}  // namespace kiv::app::sync
