// The ranked first page alone, on a store a run of mail-core-store-bench
// left in the folder it was given:
//   mail-core-store-page-probe DIR RUNS MATCH...
// prints p50/p95 ms of `store_fts_search` (limit 50) for each MATCH
// expression. Built at two revisions and run alternately on one core, it
// compares the page code on the same store without the bench's minutes of
// set-up.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "mail-core/store/mail_store.h"
#include "mail-core/store/schema.h"
#include "mail-core/store/search.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s DIR RUNS MATCH...\n", argv[0]);
    return 2;
  }
  kiv::store::configure_sqlite_library();
  auto store = kiv::store::open_and_migrate_store(argv[1]);
  if (!store) {
    std::fprintf(stderr, "the store in %s does not open\n", argv[1]);
    return 1;
  }
  const int runs = std::max(std::atoi(argv[2]), 1);
  for (int a = 3; a < argc; ++a) {
    std::vector<double> ms;
    std::size_t hits = 0;
    for (int i = 0; i < runs; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto page = kiv::store::store_fts_search(*store, argv[a], 50);
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
      if (!page) {
        std::fprintf(stderr, "search failed: %s\n", argv[a]);
        return 1;
      }
      hits = page->size();
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-40s hits %zu p50 %.3f p95 %.3f\n", argv[a], hits, ms[ms.size() / 2],
                ms[ms.size() * 95 / 100]);
  }
  return 0;
}
