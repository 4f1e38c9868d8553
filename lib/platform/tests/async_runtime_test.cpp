#include "platform/async_runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/abortable_task.h"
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

// Marks, from its destructor, the object a task's frame points to: as a
// pending reply does when its command's frame goes.
struct TouchesOnEnd {
  std::vector<std::thread::id>* seen;
  ~TouchesOnEnd() { seen->push_back(std::this_thread::get_id()); }
};

Task<void> wait_long_holding(TouchesOnEnd held) {
  co_await AsyncRuntime::sleep_for(1h);
  (void)held;
}

Task<void> wait_behind_blocking_holding(AsyncRuntime* rt, TouchesOnEnd held,
                                        std::promise<void>* started) {
  co_await rt->blocking([started] { started->set_value(); });
  co_await AsyncRuntime::sleep_for(1h);
  (void)held;
}

// The shell's layout: the runtime is declared before what its tasks point
// to, so the runtime object is destroyed after it. Its shutdown must end
// those tasks while the objects are still there.
struct OwnerWithRuntimeFirst {
  AsyncRuntime runtime{{.workers = 2}};
  std::unique_ptr<std::vector<std::thread::id>> seen =
      std::make_unique<std::vector<std::thread::id>>();
  ~OwnerWithRuntimeFirst() {
    runtime.shutdown();
    ended_by_shutdown = seen->size();
    ending_thread_ok = std::all_of(seen->begin(), seen->end(), [](std::thread::id id) {
      return id == std::this_thread::get_id();
    });
  }
  static inline std::size_t ended_by_shutdown = 0;
  static inline bool ending_thread_ok = false;
};

TEST(AsyncRuntime, ShutdownEndsTheTasksStillWaitingOnTheCallersThread) {
  OwnerWithRuntimeFirst::ended_by_shutdown = 0;
  {
    OwnerWithRuntimeFirst owner;
    std::promise<void> started;
    owner.runtime.spawn(wait_long_holding(TouchesOnEnd{owner.seen.get()}));
    owner.runtime.spawn(
        wait_behind_blocking_holding(&owner.runtime, TouchesOnEnd{owner.seen.get()}, &started));
    // On a strand, as the background tasks run.
    auto handle = spawn_abortable(owner.runtime, wait_long_holding(TouchesOnEnd{owner.seen.get()}));
    started.get_future().wait();
    // Every frame is made before it first runs; the three hold one object
    // each from here on (their arguments were moved into the frames).
    owner.seen->clear();
  }
  // Before, the frames went with the runtime object, after `seen`: a use
  // after free in the sanitizer tree, and nothing counted here.
  EXPECT_EQ(OwnerWithRuntimeFirst::ended_by_shutdown, 3u);
  EXPECT_TRUE(OwnerWithRuntimeFirst::ending_thread_ok);
}

// A task that waits for an answer from outside the runtime, as a command
// waits for the shell's save dialog or a focus query.
using Answer = std::move_only_function<void()>;
Task<void> wait_for_outside_answer(std::optional<Answer>* slot, std::promise<void>* asked,
                                   TouchesOnEnd held) {
  auto resume_on = co_await boost::asio::this_coro::executor;
  auto initiation = [slot, asked, resume_on](auto handler) {
    slot->emplace([resume_on, handler = std::move(handler)]() mutable {
      boost::asio::post(resume_on, std::move(handler));
    });
    asked->set_value();
  };
  auto answered = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      std::move(initiation), boost::asio::use_awaitable);
  co_await std::move(answered);
  (void)held;
}

TEST(AsyncRuntime, AnAnswerHandedToTheStoppedWorkersIsEndedByTheNextShutdown) {
  AsyncRuntime rt({.workers = 1});
  std::vector<std::thread::id> seen;
  std::optional<Answer> answer;
  std::promise<void> asked;
  rt.spawn(wait_for_outside_answer(&answer, &asked, TouchesOnEnd{&seen}));
  asked.get_future().wait();
  rt.shutdown();
  ASSERT_TRUE(answer);
  seen.clear();
  // The shell drains its main loop after the shutdown: an answer given
  // there hands the task to the stopped workers.
  (*answer)();
  answer.reset();
  EXPECT_TRUE(seen.empty());
  rt.shutdown();
  EXPECT_EQ(seen.size(), 1u);
}

Task<void> note_run(bool* ran, TouchesOnEnd held) {
  *ran = true;
  (void)held;
  co_return;
}

TEST(AsyncRuntime, ATaskSpawnedAfterShutdownIsDroppedAtOnce) {
  AsyncRuntime rt({.workers = 1});
  rt.shutdown();
  std::vector<std::thread::id> seen;
  bool ran = false;
  rt.spawn(note_run(&ran, TouchesOnEnd{&seen}));
  // Its frame is gone before spawn returns (whoever waits for what it
  // would have given hears so now, not when the runtime object goes): the
  // argument and the frame's copy of it have both ended.
  EXPECT_FALSE(ran);
  EXPECT_EQ(seen.size(), 2u);
  bool job_ran = false;
  rt.spawn([&job_ran] { job_ran = true; });
  EXPECT_FALSE(job_ran);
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
