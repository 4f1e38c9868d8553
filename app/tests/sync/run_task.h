// Runs a coroutine on a real async runtime and waits for its result,
// bounded in time.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "platform/async_runtime.h"

namespace kiv::app::sync::testing {

// The promise is held by shared pointer in the coroutine frame, so a task that finishes after its
// waiter has given up still has somewhere to put its value.
template <class T>
platform::Task<void> deliver_to(platform::Task<T> task, std::shared_ptr<std::promise<T>> done) {
  T value = co_await std::move(task);
  done->set_value(std::move(value));
}

template <class T>
class Started {
 public:
  Started(platform::AsyncRuntime& runtime, platform::Task<T> task)
      : done_(std::make_shared<std::promise<T>>()), future_(done_->get_future()) {
    runtime.spawn(deliver_to<T>(std::move(task), done_));
  }
  bool ready_within(std::chrono::milliseconds limit) {
    return future_.wait_for(limit) == std::future_status::ready;
  }
  // Yields the value once, since taking it empties the future. After a timeout the task keeps
  // running and get may be called again.
  std::optional<T> get(std::chrono::seconds limit = std::chrono::seconds(120)) {
    if (!ready_within(limit)) return std::nullopt;
    return future_.get();
  }

 private:
  // Must stay declared before future_, which is initialised from it.
  std::shared_ptr<std::promise<T>> done_;
  std::future<T> future_;
};

// On timeout the task is not cancelled, so whatever it points to must outlive it.
template <class T>
std::optional<T> run_task(platform::AsyncRuntime& runtime, platform::Task<T> task,
                          std::chrono::seconds limit = std::chrono::seconds(120)) {
  Started<T> started(runtime, std::move(task));
  return started.get(limit);
}

}  // namespace kiv::app::sync::testing
