// p50, p95 and the longest of repeated runs of one step, the figures the on-demand
// benches print beside their same-run baselines.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <vector>

namespace kiv::bench {

struct Figures {
  double p50_ms, p95_ms, max_ms;
};

// The figures of measured values (any unit, despite the members' names).
inline Figures figures_of(std::vector<double> values) {
  if (values.empty()) return {0, 0, 0};
  std::sort(values.begin(), values.end());
  const auto at = [&](double q) {
    return values[std::min(values.size() - 1, std::size_t(q * values.size()))];
  };
  return {at(0.5), at(0.95), values.back()};
}

// Runs `run` (given the run's index when it takes one) `iterations` times. A
// failed run ends the program: a figure over failed runs would mean nothing.
template <class Run>
Figures time_runs(int iterations, Run&& run) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> ms;
  for (int i = 0; i < iterations; ++i) {
    const auto start = Clock::now();
    bool done = false;
    if constexpr (std::is_invocable_v<Run&, int>)
      done = run(i);
    else
      done = run();
    if (!done) {
      std::fprintf(stderr, "run %d failed\n", i);
      std::exit(1);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return figures_of(std::move(ms));
}

}  // namespace kiv::bench
