#include "platform/allocator.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace kiv::platform {
namespace {

// What a worker thread frees at the top of its heap stays there for the
// next allocations (glibc's default gives all but 128 KiB back at once).
TEST(Allocator, AWorkerKeepsWhatItFreedAtTheTopOfItsHeap) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's allocator takes no glibc settings";
#endif
  configure_allocator();
  constexpr std::size_t kBlock = 256 << 10;
  constexpr int kBlocks = 8;  // 2 MiB, each block below the mmap threshold
  std::size_t free_after = 0;
  std::thread worker([&] {
    std::vector<void*> blocks;
    for (int i = 0; i < kBlocks; ++i) {
      void* block = std::malloc(kBlock);
      ASSERT_NE(block, nullptr);
      static_cast<volatile char*>(block)[0] = 1;
      blocks.push_back(block);
    }
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
    free_after = mallinfo2().fordblks;
  });
  worker.join();
  EXPECT_GE(free_after, kBlock * kBlocks);
}

}  // namespace
}  // namespace kiv::platform
