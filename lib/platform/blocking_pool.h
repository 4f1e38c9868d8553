// A pool for blocking work (file and socket I/O, credential-vault access,
// model host tasks) kept apart from the async workers, so a long blocking
// call never stalls command bodies. Threads are started on demand up to a
// limit and leave again after a while without work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kiv::platform {

class BlockingPool {
 public:
  struct Options {
    std::size_t max_threads = 64;
    std::chrono::milliseconds keep_alive{10'000};
  };

  BlockingPool();
  explicit BlockingPool(Options options);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Runs what is queued, then joins every thread.
  ~BlockingPool();

  // Queues `job`; a thread picks it up at once when one is idle or may be
  // started, otherwise as soon as one frees up. Jobs must not throw.
  void post(std::move_only_function<void()> job);

  // Stops accepting work, finishes the queue and joins the threads.
  void shutdown();

  std::size_t thread_count() const;

 private:
  void worker_loop();

  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;
  std::size_t idle_ = 0;
  std::size_t live_ = 0;
  bool stopping_ = false;
};

}  // namespace kiv::platform
