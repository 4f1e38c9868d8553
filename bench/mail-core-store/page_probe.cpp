// The ranked first page alone, on a store a run of mail-core-store-bench
// left in the folder it was given:
//   mail-core-store-page-probe DIR RUNS [--after-full-ranking] MATCH...
// prints p50/p95 ms of `store_fts_search` (limit 50) for each MATCH
// expression, and the median of the page faults each page took. Built at
// two revisions and run alternately on one core, it compares the page code
// on the same store without the bench's minutes of set-up.
// --after-full-ranking runs the full ranking of the same expression before
// each page, as the bench alternates them: that statement's memory and
// cache use is then what the page starts from.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/mail-core-store/full_rank.h"
#include "mail-core/store/mail_store.h"
#include "mail-core/store/schema.h"
#include "mail-core/store/search.h"

namespace {

long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

bool run_full_ranking(const kiv::store::MailStore& store, const char* match) {
  auto stmt = kiv::store::prepare(store, kFullRankStatement);
  if (!stmt) return false;
  stmt->bind_text(1, match).bind_int(2, 50);
  while (true) {
    auto row = stmt->step();
    if (!row) return false;
    if (!*row) return true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s DIR RUNS [--after-full-ranking] MATCH...\n", argv[0]);
    return 2;
  }
  kiv::store::configure_sqlite_library();
  auto store = kiv::store::open_and_migrate_store(argv[1]);
  if (!store) {
    std::fprintf(stderr, "the store in %s does not open\n", argv[1]);
    return 1;
  }
  const int runs = std::max(std::atoi(argv[2]), 1);
  int first = 3;
  const bool after_full_ranking = std::strcmp(argv[first], "--after-full-ranking") == 0;
  if (after_full_ranking) ++first;
  for (int a = first; a < argc; ++a) {
    std::vector<double> ms;
    std::vector<long> faults;
    std::size_t hits = 0;
    for (int i = 0; i < runs; ++i) {
      if (after_full_ranking && !run_full_ranking(*store, argv[a])) {
        std::fprintf(stderr, "the full ranking failed: %s\n", argv[a]);
        return 1;
      }
      const long faults_before = minor_faults();
      const auto start = std::chrono::steady_clock::now();
      auto page = kiv::store::store_fts_search(*store, argv[a], 50);
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
      faults.push_back(minor_faults() - faults_before);
      if (!page) {
        std::fprintf(stderr, "search failed: %s\n", argv[a]);
        return 1;
      }
      hits = page->size();
    }
    std::sort(ms.begin(), ms.end());
    std::sort(faults.begin(), faults.end());
    std::printf("%-40s hits %zu p50 %.3f p95 %.3f faults %ld\n", argv[a], hits, ms[ms.size() / 2],
                ms[ms.size() * 95 / 100], faults[faults.size() / 2]);
  }
  return 0;
}
