#include "platform/async_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "platform/stack_thread.h"

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;

// Coroutines are free functions: a capturing lambda coroutine would outlive
// its closure.
Task<void> report_threads(AsyncRuntime* rt,
                          std::promise<std::pair<std::thread::id, std::thread::id>>* ids) {
  auto worker = std::this_thread::get_id();
  auto blocking = co_await rt->blocking([] { return std::this_thread::get_id(); });
  EXPECT_NE(std::this_thread::get_id(), blocking);
  ids->set_value({worker, blocking});
}

TEST(AsyncRuntime, BlockingWorkRunsOffTheWorkersAndResumesThere) {
  AsyncRuntime rt({.workers = 2});
  std::promise<std::pair<std::thread::id, std::thread::id>> ids;
  rt.spawn(report_threads(&rt, &ids));
  auto [worker, blocking] = ids.get_future().get();
  EXPECT_NE(worker, blocking);
}

Task<void> chain_blocking(AsyncRuntime* rt, std::promise<int>* done) {
  int side = 0;
  co_await rt->blocking([&] { side = 41; });
  auto p = co_await rt->blocking([&] { return std::make_unique<int>(side + 1); });
  done->set_value(*p);
}

TEST(AsyncRuntime, BlockingVoidJobAndMoveOnlyResult) {
  AsyncRuntime rt({.workers = 1});
  std::promise<int> done;
  rt.spawn(chain_blocking(&rt, &done));
  EXPECT_EQ(done.get_future().get(), 42);
}

Task<void> sleep_then_count(std::atomic<int>* woke, std::promise<void>* all) {
  co_await AsyncRuntime::sleep_for(20ms);
  if (++*woke == 20) all->set_value();
}

TEST(AsyncRuntime, SleepingTasksDoNotHoldTheOnlyWorker) {
  AsyncRuntime rt({.workers = 1});
  std::atomic<int> woke{0};
  std::promise<void> all;
  for (int i = 0; i < 20; ++i) rt.spawn(sleep_then_count(&woke, &all));
  // Twenty sleeps on one worker finish together, not one after another.
  EXPECT_EQ(all.get_future().wait_for(5s), std::future_status::ready);
}

TEST(BlockingPool, RunsJobsConcurrentlyUpToTheLimit) {
  BlockingPool pool({.max_threads = 3, .keep_alive = 50ms});
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < 9; ++i) {
    pool.post([&] {
      int now = ++running;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(10ms);
      --running;
      ++finished;
    });
  }
  pool.shutdown();
  EXPECT_EQ(finished, 9);
  EXPECT_LE(peak, 3);
  EXPECT_GE(peak, 2);
}

TEST(BlockingPool, IdleThreadsLeaveAndNewOnesStart) {
  BlockingPool pool({.max_threads = 2, .keep_alive = 10ms});
  std::promise<void> first;
  pool.post([&] { first.set_value(); });
  first.get_future().get();
  // Bounded in time, for a machine where a leaving thread waits for a core.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (pool.thread_count() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.thread_count(), 0u);
  std::promise<void> second;
  pool.post([&] { second.set_value(); });
  EXPECT_EQ(second.get_future().wait_for(5s), std::future_status::ready);
}

TEST(StackThread, RunsWithTheRequestedStackSize) {
  std::size_t seen = 0;
  auto thread = StackThread::spawn("stack-probe", 8u << 20, [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &seen);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(thread.has_value()) << thread.error();
  thread->join();
  EXPECT_GE(seen, 8u << 20);
}

TEST(StackThread, ImpossibleStackSizeIsAnError) {
  auto thread = StackThread::spawn("too-small", 1, [] {});
  ASSERT_FALSE(thread.has_value());
  EXPECT_NE(thread.error().find("os error"), std::string::npos);
}

}  // namespace
}  // namespace kiv::platform
