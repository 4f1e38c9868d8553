/*
 * Exercises the lock from plain code, a blocking thread and a coroutine. The ordering test holds
 * the lock while both waiters queue up, then releases it and compares the turn each one drew from
 * a shared counter.
 */
#include "platform/async_fifo_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;

platform::Task<void> fifo_hold_then_record(AsyncFifoLock& lock, std::atomic<int>& order,
                                           std::promise<int>& seen) {
  auto acquiring = lock.acquire();
  auto guard = co_await std::move(acquiring);
  // The guard lives until the coroutine ends, so the turn is drawn while the lock is held.
  seen.set_value(order.fetch_add(1));
}

TEST(AsyncFifoLock, TryTakesOnlyAFreeLock) {
  AsyncFifoLock lock;
  auto first = lock.try_acquire();
  ASSERT_TRUE(first);
  EXPECT_FALSE(lock.try_acquire());
  first.reset();
  EXPECT_TRUE(lock.try_acquire());
}

TEST(AsyncFifoLock, BlockingWaitersAndCoroutinesShareOneLine) {
  AsyncRuntime runtime;
  AsyncFifoLock lock;
  std::atomic<int> order{0};
  auto held = lock.try_acquire();
  ASSERT_TRUE(held);
  std::promise<int> blocked_turn;
  // The thread must be seen waiting before the coroutine is spawned; that fixes the line, so the
  // thread draws 0 and the coroutine 1.
  std::thread blocked([&] {
    auto guard = lock.acquire_blocking();
    blocked_turn.set_value(order.fetch_add(1));
  });
  while (lock.waiting() < 1) std::this_thread::sleep_for(1ms);
  std::promise<int> coroutine_turn;
  runtime.spawn(fifo_hold_then_record(lock, order, coroutine_turn));
  while (lock.waiting() < 2) std::this_thread::sleep_for(1ms);
  // Released only once both are waiting, so neither can find the lock free and skip the line.
  held.reset();
  auto b = blocked_turn.get_future();
  auto c = coroutine_turn.get_future();
  ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(c.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(b.get(), 0);
  EXPECT_EQ(c.get(), 1);
  blocked.join();
}

}  // namespace
}  // namespace kiv::platform
