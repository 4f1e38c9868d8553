#include "platform/async_fifo_lock.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <memory>

namespace kiv::platform {

platform::Task<AsyncFifoLock::Guard> AsyncFifoLock::acquire() {
  // Resumes the waiting coroutine on its own executor once the lock is its.
  // Named before it is awaited (g++ 12 moves temporaries inside co_await
  // from the wrong address).
  auto initiation = [this](auto handler) {
    auto resume_on = boost::asio::get_associated_executor(handler);
    enqueue([handler = std::move(handler), resume_on]() mutable {
      boost::asio::post(resume_on, std::move(handler));
    });
  };
  auto operation = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      std::move(initiation), boost::asio::use_awaitable);
  co_await std::move(operation);
  co_return Guard(this);
}

AsyncFifoLock::Guard AsyncFifoLock::acquire_blocking() {
  auto turn = std::make_shared<std::promise<void>>();
  std::future<void> mine = turn->get_future();
  enqueue([turn] { turn->set_value(); });
  mine.wait();
  return Guard(this);
}

std::optional<AsyncFifoLock::Guard> AsyncFifoLock::try_acquire() {
  std::lock_guard lock(mutex_);
  if (held_) return std::nullopt;
  held_ = true;
  return Guard(this);
}

std::size_t AsyncFifoLock::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void AsyncFifoLock::enqueue(std::move_only_function<void()> resume) {
  {
    std::lock_guard lock(mutex_);
    if (held_) {
      waiters_.push_back(std::move(resume));
      return;
    }
    held_ = true;
  }
  resume();
}

void AsyncFifoLock::release() {
  std::move_only_function<void()> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    // The lock passes straight to the first waiter; it never looks free.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

}  // namespace kiv::platform
