#include "platform/abortable_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;

bool ends_within(const AbortHandle& handle, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!handle.ended()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

Task<void> sleep_long(std::atomic<int>* woke) {
  co_await AsyncRuntime::sleep_for(60s);
  ++*woke;
}

TEST(AbortableTask, AnAbortEndsATimerWaitAtOnce) {
  AsyncRuntime rt({.workers = 2});
  std::atomic<int> woke{0};
  AbortHandle handle = spawn_abortable(rt, sleep_long(&woke));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(handle.ended());
  std::thread([&] { handle.abort(); }).join();  // from any thread
  EXPECT_TRUE(ends_within(handle, 5s));
  EXPECT_EQ(woke, 0);
  handle.abort();  // once ended: nothing
}

Task<void> block_then_continue(AsyncRuntime* rt, std::promise<void>* entered,
                               std::future<void>* release, std::atomic<int>* steps) {
  co_await rt->blocking([entered, release] {
    entered->set_value();
    release->wait();
  });
  ++*steps;  // runs: no suspension point between the blocking work and here
  co_await AsyncRuntime::sleep_for(1ms);
  ++*steps;  // never: the abort ends the task at the wait above
}

TEST(AbortableTask, BlockingWorkRunsToItsEndAndTheTaskEndsAtTheNextSuspension) {
  AsyncRuntime rt({.workers = 2});
  std::promise<void> gate;
  std::future<void> release = gate.get_future();
  std::atomic<int> steps{0};
  std::promise<void> entered;
  AbortHandle handle = spawn_abortable(rt, block_then_continue(&rt, &entered, &release, &steps));
  // The abort comes while the blocking work runs, however late the task got there.
  ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);
  handle.abort();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(handle.ended());
  gate.set_value();
  EXPECT_TRUE(ends_within(handle, 5s));
  EXPECT_EQ(steps, 1);
}

Task<void> count_up(std::atomic<int>* steps) {
  ++*steps;
  co_return;
}

TEST(AbortableTask, ATaskThatReturnsHasEnded) {
  AsyncRuntime rt({.workers = 2});
  std::atomic<int> steps{0};
  AbortHandle handle = spawn_abortable(rt, count_up(&steps));
  EXPECT_TRUE(ends_within(handle, 5s));
  EXPECT_EQ(steps, 1);
  EXPECT_TRUE(AbortHandle().ended());
  AbortHandle().abort();
}

Task<void> block_briefly(AsyncRuntime* rt) {
  co_await rt->blocking([] { std::this_thread::sleep_for(30ms); });
}

// A task on a strand resumes from blocking work through a reference-counted
// executor; the handle may be the last owner of what the task left behind.
TEST(AbortableTask, BlockingWorkOnTheTasksStrandLeavesNothingBehind) {
  AsyncRuntime rt({.workers = 2});
  for (int i = 0; i < 20; ++i) {
    AbortHandle handle = spawn_abortable(rt, block_briefly(&rt));
    EXPECT_TRUE(ends_within(handle, 5s));
  }
}

}  // namespace
}  // namespace kiv::platform
