#include "platform/allocator.h"

#include <malloc.h>

namespace kiv::platform {
namespace {

constexpr int kTrimThreshold = 8 << 20;
constexpr int kMmapThreshold = 1 << 20;

}  // namespace

void configure_allocator() {
  // Either setting also ends glibc's own moving of the thresholds.
  (void)mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  (void)mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
}

}  // namespace kiv::platform
