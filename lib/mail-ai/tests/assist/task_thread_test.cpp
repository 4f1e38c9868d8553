// The task thread: a timer inside the task, a task it starts and waits
// for on the same thread, a task that throws, and a task that leaves
// another one running, which goes with the thread's context.
#include "mail-ai/assist/task_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

// g++ 12 at -O2 reports the Asio awaitable frames here as freed by a
// mismatched operator delete; the frame's new and delete are Asio's own
// pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kiv::ai {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<int> sleep_then(int value, std::chrono::milliseconds pause,
                                std::thread::id* ran_on) {
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  co_await timer.async_wait(asio::use_awaitable);
  if (ran_on) *ran_on = std::this_thread::get_id();
  co_return value;
}

asio::awaitable<std::string> start_and_wait(std::thread::id* outer, std::thread::id* inner) {
  *outer = std::this_thread::get_id();
  auto executor = co_await asio::this_coro::executor;
  auto started = asio::co_spawn(executor, sleep_then(20, 1ms, inner), asio::use_awaitable);
  const int got = co_await std::move(started);
  co_return "inner " + std::to_string(got);
}

asio::awaitable<int> throws() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
  co_await timer.async_wait(asio::use_awaitable);
  throw std::runtime_error("task failed");
}

// A task that finishes at once and leaves a long timer behind.
asio::awaitable<void> forgotten(std::shared_ptr<std::atomic<bool>> woke) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::use_awaitable);
  woke->store(true);
}
asio::awaitable<int> leave_one_running(std::shared_ptr<std::atomic<bool>> woke) {
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, forgotten(std::move(woke)), asio::detached);
  co_return 7;
}

TEST(AiTaskThread, TimerTaskValueComesBackFromItsOwnThread) {
  std::thread::id ran_on;
  AiTask<int> task = [&ran_on] { return sleep_then(42, 5ms, &ran_on); };
  EXPECT_EQ(run_ai_task_on_own_thread<int>(std::move(task)), std::optional<int>(42));
  EXPECT_NE(ran_on, std::thread::id());
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

TEST(AiTaskThread, AStartedTaskRunsOnTheSameThread) {
  std::thread::id outer, inner;
  AiTask<std::string> task = [&] { return start_and_wait(&outer, &inner); };
  EXPECT_EQ(run_ai_task_on_own_thread<std::string>(std::move(task)),
            std::optional<std::string>("inner 20"));
  EXPECT_EQ(outer, inner);
  EXPECT_NE(outer, std::this_thread::get_id());
}

TEST(AiTaskThread, AThrowingTaskEndsWithoutAValue) {
  AiTask<int> task = [] { return throws(); };
  EXPECT_EQ(run_ai_task_on_own_thread<int>(std::move(task)), std::nullopt);
  // A task that throws before its first suspension, too.
  AiTask<int> at_once = []() -> asio::awaitable<int> { throw std::logic_error("no task"); };
  EXPECT_EQ(run_ai_task_on_own_thread<int>(std::move(at_once)), std::nullopt);
}

TEST(AiTaskThread, WhatTheTaskLeavesRunningIsDroppedWithTheThread) {
  auto woke = std::make_shared<std::atomic<bool>>(false);
  const auto started = std::chrono::steady_clock::now();
  AiTask<int> task = [woke] { return leave_one_running(woke); };
  EXPECT_EQ(run_ai_task_on_own_thread<int>(std::move(task)), std::optional<int>(7));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10min) << "the hour-long timer ran";
  EXPECT_FALSE(woke->load());
}

}  // namespace
}  // namespace kiv::ai
