// An asynchronous mutual-exclusion lock for coroutines: the Google AI lock,
// the per-account flag-sync locks and the vendor account's operation lock
// are made of it.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/async_runtime.h"

namespace kiv::platform {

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
  // The same wait for a thread outside the runtime (it blocks that thread;
  // never call it from a worker). In line with the coroutines that wait.
  Guard acquire_blocking();
  // The lock when it is free at once, else nothing.
  std::optional<Guard> try_acquire();

  // Coroutines waiting behind the holder.
  std::size_t waiting() const;

 private:
  void enqueue(std::move_only_function<void()> resume);
  void release();

  mutable std::mutex mutex_;
  bool held_ = false;
  std::deque<std::move_only_function<void()>> waiters_;
};

}  // namespace kiv::platform
