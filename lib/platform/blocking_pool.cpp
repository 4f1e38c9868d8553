/*
 * Runs queued jobs on threads that post starts when too few are idle and that leave after
 * keep_alive without work. One mutex guards the queue, the counters and the thread list.
 */
#include "platform/blocking_pool.h"

#include <pthread.h>

#include <algorithm>

namespace kiv::platform {

BlockingPool::BlockingPool() : BlockingPool(Options{}) {}

BlockingPool::BlockingPool(Options options) : options_(options) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::post(std::move_only_function<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return;
  queue_.push_back(std::move(job));
  // The queue already includes the new job: with one idle thread and two jobs queued, a second
  // thread is started.
  if (idle_ >= queue_.size() || live_ >= options_.max_threads) {
    wake_.notify_one();
    return;
  }
  // Reap threads that left on their own before starting a new one.
  for (auto id : finished_) {
    auto it = std::find_if(threads_.begin(), threads_.end(),
                           [id](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      // The thread listed its id as its last step under the mutex, so this join is short.
      it->join();
      threads_.erase(it);
    }
  }
  finished_.clear();
  // Counted here, not in the new thread, so a burst of posts cannot pass max_threads.
  ++live_;
  threads_.emplace_back([this] { worker_loop(); });
}

void BlockingPool::worker_loop() {
  pthread_setname_np(pthread_self(), "kiv-blocking");
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = wake_.wait_for(lock, options_.keep_alive,
                                 [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (!woke) break;  // idle for too long
      continue;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
  --live_;
  if (!stopping_) finished_.push_back(std::this_thread::get_id());
}

void BlockingPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    // Joining happens outside the mutex, which the workers need to finish the queue.
    threads.swap(threads_);
    finished_.clear();
  }
  for (auto& t : threads) t.join();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return live_;
}

}  // namespace kiv::platform
