// Runs one coroutine on a real async runtime and waits for its result,
// bounded in time (a hang fails the test instead of stalling the suite).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "platform/async_runtime.h"

namespace kiv::ai::testing {

template <class T>
platform::Task<void> deliver_result(platform::Task<T> task, std::shared_ptr<std::promise<T>> done) {
  done->set_value(co_await std::move(task));
}

template <class T>
class RunningTask {
 public:
  RunningTask(platform::AsyncRuntime& runtime, platform::Task<T> task)
      : done_(std::make_shared<std::promise<T>>()), future_(done_->get_future()) {
    runtime.spawn(deliver_result(std::move(task), done_));
  }
  bool finished_within(std::chrono::milliseconds limit) {
    return future_.wait_for(limit) == std::future_status::ready;
  }
  T get(std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (!finished_within(limit)) {
      ADD_FAILURE() << "task did not finish within " << limit.count() << " s";
      std::abort();
    }
    return future_.get();
  }

 private:
  std::shared_ptr<std::promise<T>> done_;
  std::future<T> future_;
};

template <class T>
T run_task(platform::AsyncRuntime& runtime, platform::Task<T> task,
           std::chrono::seconds limit = std::chrono::seconds(60)) {
  return RunningTask<T>(runtime, std::move(task)).get(limit);
}

}  // namespace kiv::ai::testing
