// The search box's whole first page alone, on a store a run of
// mail-core-store-bench left in the folder it was given:
//   mail-core-store-command-probe DIR RUNS QUERY...
// prints p50/p95 ms of `ai_search_unified` (limit 50, envelopes and JSON
// included) for each QUERY as typed in the search box, and of the ranked
// store page under it. Built at two revisions and run alternately, or
// under a profiler, it shows the command's own work on the same store
// without the bench's minutes of set-up.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/ai/search/unified_search.h"
#include "app/app_state.h"
#include "mail-core/content/fts_terms.h"
#include "mail-core/store/mail_store.h"
#include "mail-core/store/messages.h"
#include "mail-core/store/schema.h"
#include "mail-core/store/search.h"

namespace {

using Clock = std::chrono::steady_clock;

kiv::platform::Task<void> keep(std::optional<kiv::app::Envelope>& out,
                               kiv::platform::Task<kiv::app::Envelope> task) {
  out = co_await std::move(task);
}

std::optional<kiv::app::Envelope> run_command(kiv::platform::Task<kiv::app::Envelope> task) {
  boost::asio::io_context io;
  std::optional<kiv::app::Envelope> out;
  boost::asio::co_spawn(io, keep(out, std::move(task)), [](std::exception_ptr) {});
  io.run();
  return out;
}

struct Figure {
  double p50, p95;
};

template <class Page>
Figure time_pages(int runs, Page page) {
  std::vector<double> walls;
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    if (!page()) {
      std::fprintf(stderr, "command-probe: a page failed\n");
      std::exit(1);
    }
    walls.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(walls.begin(), walls.end());
  return {walls[walls.size() / 2], walls[std::min(walls.size() - 1, walls.size() * 95 / 100)]};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: mail-core-store-command-probe DIR RUNS QUERY...\n");
    return 2;
  }
  kiv::store::configure_sqlite_library();
  auto store = kiv::store::open_and_migrate_store(argv[1]);
  if (!store) {
    std::fprintf(stderr, "command-probe: %s\n",
                 kiv::mail::format_mail_error(store.error()).c_str());
    return 1;
  }
  kiv::app::AppState state(std::move(*store));
  const int runs = std::max(1, std::atoi(argv[2]));
  for (int q = 3; q < argc; ++q) {
    const std::string query = argv[q];
    std::size_t hits = 0;
    const Figure command = time_pages(runs, [&] {
      auto reply = run_command(
          kiv::app::commands::ai_search_unified(state, query, false, std::uint32_t{50}));
      if (!reply || !reply->ok()) return false;
      hits = reply->data()["hits"].size();
      return true;
    });
    const auto match = kiv::mail::build_fts_match_query(query);
    Figure page{0, 0};
    if (match) {
      auto locked = state.store.lock();
      if (!locked) return 1;
      page = time_pages(runs, [&] {
        auto found = kiv::store::store_fts_search(**locked, *match, 50);
        if (!found) return false;
        std::vector<std::string> ids;
        for (const auto& h : *found) ids.push_back(h.message_id);
        return kiv::store::store_get_envelopes_by_ids(**locked, ids).has_value();
      });
    }
    std::printf(
        "%-24s %3zu hits | command p50 %.3f p95 %.3f ms | store page p50 %.3f p95 %.3f ms\n",
        query.c_str(), hits, command.p50, command.p95, page.p50, page.p95);
  }
  return 0;
}
