// An asynchronous mutual-exclusion lock for coroutines: the Google AI lock
// and the per-account flag-sync locks are made of it.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "platform/async_runtime.h"

namespace kiv::app {

// An asynchronous mutual-exclusion lock: waiting suspends the coroutine
// and holds no thread, and waiters get the lock in the order they asked.
// It guards no data and cannot be poisoned.
class AsyncFifoLock {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->release();
    }

   private:
    friend class AsyncFifoLock;
    explicit Guard(AsyncFifoLock* lock) : lock_(lock) {}
    AsyncFifoLock* lock_;
  };

  platform::Task<Guard> acquire();

  // Coroutines waiting behind the holder.
  std::size_t waiting() const;

 private:
  void enqueue(std::move_only_function<void()> resume);
  void release();

  mutable std::mutex mutex_;
  bool held_ = false;
  std::deque<std::move_only_function<void()>> waiters_;
};

}  // namespace kiv::app
