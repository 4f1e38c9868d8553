// Where the secret port runs its blocking jobs, and how a coroutine waits for
// one without holding its own thread. The async runtime's blocking pool is
// the executor in the program; anything that runs a job on a thread meant
// for blocking work can serve.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <utility>

namespace kiv::keyring {

class BlockingExecutor {
 public:
  virtual ~BlockingExecutor() = default;
  // Runs `job` once on a thread for blocking work. Jobs do not throw.
  virtual void post_blocking(std::move_only_function<void()> job) = 0;
};

namespace detail {

// Hands the job to the executor and, when it is done, resumes the waiting
// coroutine on that coroutine's own executor with the job's result.
template <typename R>
class BlockingInitiation {
 public:
  BlockingInitiation(BlockingExecutor* executor, std::move_only_function<R()> job)
      : executor_(executor), job_(std::move(job)) {}

  template <typename Handler>
  void operator()(Handler handler) {
    auto resume_on = boost::asio::get_associated_executor(handler);
    executor_->post_blocking(
        [job = std::move(job_), handler = std::move(handler), resume_on]() mutable {
          R result = job();
          boost::asio::post(resume_on,
                            [handler = std::move(handler), result = std::move(result)]() mutable {
                              std::move(handler)(std::move(result));
                            });
        });
  }

 private:
  BlockingExecutor* executor_;
  std::move_only_function<R()> job_;
};

}  // namespace detail

// g++ 12 mishandles closure and aggregate temporaries inside a co_await
// expression (they are moved from the wrong address), so every object here
// is named before it is awaited; callers should likewise pass `job` as a
// named std::move_only_function.
template <typename R>
boost::asio::awaitable<R> await_blocking(BlockingExecutor& executor,
                                         std::move_only_function<R()> job) {
  detail::BlockingInitiation<R> initiation(&executor, std::move(job));
  auto operation = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
      std::move(initiation), boost::asio::use_awaitable);
  R result = co_await std::move(operation);
  co_return result;
}

}  // namespace kiv::keyring
