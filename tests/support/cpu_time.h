#pragma once

#include <time.h>

namespace kiv::test {

// CPU time of the calling thread: a bound on it holds on a busy machine,
// where wall time grows with whatever else runs beside the test.
inline double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace kiv::test
