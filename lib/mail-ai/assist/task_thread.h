// Runs one asynchronous AI task as the whole body of a new thread: a
// single-threaded io_context of that thread's own drives it (and whatever
// it starts on the same executor) to completion, then everything left on
// the context is dropped with it. The caller blocks until the thread ends.
// A thread of the application's runtime may not drive a runtime of its
// own; this one belongs to none.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

namespace kiv::ai {

template <class T>
using AiTask = std::move_only_function<boost::asio::awaitable<T>()>;

namespace task_thread_detail {

template <class T>
boost::asio::awaitable<void> keep_output(AiTask<T> task, std::optional<T>& out) {
  out.emplace(co_await task());
}

}  // namespace task_thread_detail

// The thread body: the task's output, or empty when the task ended by an
// exception or the context could not be built or run.
template <class T>
std::optional<T> run_ai_task(AiTask<T> task) noexcept {
  std::optional<T> out;
  try {
    boost::asio::io_context context(1);
    boost::asio::co_spawn(context, task_thread_detail::keep_output<T>(std::move(task), out),
                          [&context, &out](std::exception_ptr failure) {
                            if (failure) out.reset();
                            // Tasks the task left running go with the context.
                            context.stop();
                          });
    context.run();
  } catch (...) {
    return std::nullopt;
  }
  return out;
}

// Runs `task` as the whole body of a new thread with its own io_context and
// waits for it. Empty when the task ended abnormally (threw / could not run).
template <class T>
std::optional<T> run_ai_task_on_own_thread(AiTask<T> task) {
  std::optional<T> out;
  try {
    std::thread worker([&out, &task] { out = run_ai_task<T>(std::move(task)); });
    worker.join();
  } catch (...) {
    return std::nullopt;
  }
  return out;
}

}  // namespace kiv::ai
