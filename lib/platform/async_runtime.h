// The async runtime: a pool of worker threads that runs command bodies and
// background tasks as Asio coroutines, a separate pool for blocking work,
// and timers. Bodies suspend on `blocking(...)` and `sleep_for(...)` instead
// of holding a worker.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

#include "platform/blocking_pool.h"

namespace kiv::platform {

template <class T>
using Task = boost::asio::awaitable<T>;

class AsyncRuntime {
 public:
  struct Options {
    std::size_t workers = 0;  // 0: one per hardware thread, at least 2
    BlockingPool::Options blocking{};
  };

  AsyncRuntime();
  explicit AsyncRuntime(Options options);
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;
  ~AsyncRuntime();

  boost::asio::any_io_executor executor() { return workers_.get_executor(); }

  // Starts a detached task on the workers; nothing waits for it. Once the
  // workers have stopped the task is dropped at once (its frame destroyed
  // on the caller's thread), so nothing waits for a task that cannot run.
  void spawn(Task<void> task) {
    if (ended_.load(std::memory_order_acquire)) return;
    boost::asio::co_spawn(workers_, std::move(task), boost::asio::detached);
  }
  void spawn(std::move_only_function<void()> job) {
    if (ended_.load(std::memory_order_acquire)) return;
    boost::asio::post(workers_, std::move(job));
  }

  // Runs `job` on the blocking pool and resumes the calling coroutine on its
  // own executor with the job's result.
  template <class F>
  Task<std::invoke_result_t<F>> blocking(F job) {
    using R = std::invoke_result_t<F>;
    auto resume_on = co_await boost::asio::this_coro::executor;
    // The initiation and the operation are named before they are awaited:
    // g++ 12 destroys a closure temporary inside a co_await expression
    // twice, which a reference-counted executor (a strand) does not survive.
    if constexpr (std::is_void_v<R>) {
      auto initiation = [this, resume_on](auto handler, F job) mutable {
        blocking_.post([resume_on, job = std::move(job), handler = std::move(handler)]() mutable {
          job();
          boost::asio::post(resume_on, std::move(handler));
        });
      };
      auto operation = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
          std::move(initiation), boost::asio::use_awaitable, std::move(job));
      co_await std::move(operation);
    } else {
      auto initiation = [this, resume_on](auto handler, F job) mutable {
        blocking_.post([resume_on, job = std::move(job), handler = std::move(handler)]() mutable {
          R result = job();
          boost::asio::post(resume_on,
                            [handler = std::move(handler), result = std::move(result)]() mutable {
                              std::move(handler)(std::move(result));
                            });
        });
      };
      auto operation = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
          std::move(initiation), boost::asio::use_awaitable, std::move(job));
      co_return co_await std::move(operation);
    }
  }

  // Posts a plain job to the blocking pool without waiting for it.
  void spawn_blocking(std::move_only_function<void()> job) { blocking_.post(std::move(job)); }

  // Suspends the calling coroutine for `delay` without holding a worker.
  static Task<void> sleep_for(std::chrono::steady_clock::duration delay);

  // Finishes queued blocking work, stops the workers and joins every thread,
  // then ends every task still suspended (on a timer, behind a strand, or
  // waiting to resume): their frames are destroyed here, on the caller's
  // thread, so what they reference (the owner's state, a reply's shell)
  // must be alive only until this returns, not until the runtime object
  // goes. The runtime's services stay until its destructor, for the
  // timers and strands its owner still holds. A later call ends again what
  // was handed to the stopped workers since (an answer from the main loop
  // to a task that waits for it).
  void shutdown();

 private:
  // Asio destroys the handlers still queued or suspended on a pool only when
  // the pool itself is destroyed; this makes that step callable earlier.
  class WorkerPool : public boost::asio::thread_pool {
   public:
    using boost::asio::thread_pool::thread_pool;
    void end_pending_work() { shutdown(); }
  };

  WorkerPool workers_;
  BlockingPool blocking_;
  bool stopped_ = false;
  std::atomic<bool> ended_{false};
};

}  // namespace kiv::platform
