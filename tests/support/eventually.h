// Waiting on a condition that another thread or process brings about,
// bounded by wall time rather than by a count of tries: on a loaded
// machine each try may take far longer than its pause.
#pragma once

#include <chrono>
#include <thread>

namespace kiv::testing {

// A minute: long enough for a sanitizer build beside a full loaded test run.
inline constexpr std::chrono::milliseconds kLoadedWait = std::chrono::seconds(60);

// True as soon as `done()` is; false when it still is not after `limit`
// (looked at once more at the end).
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = kLoadedWait,
                std::chrono::milliseconds pause = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(pause);
  }
  return done();
}

}  // namespace kiv::testing
