// A joinable thread with a stack of a chosen size, for work that needs more
// stack than the platform's default (the start-up context builder).
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace kiv::platform {

class StackThread {
 public:
  StackThread() = default;
  StackThread(StackThread&& other) noexcept;
  StackThread& operator=(StackThread&& other) noexcept;
  StackThread(const StackThread&) = delete;
  StackThread& operator=(const StackThread&) = delete;
  // Joins a thread that was never joined, so no thread outlives its handle.
  ~StackThread();

  // Starts `body` on a new thread with exactly `stack_bytes` of stack and
  // the given name (cut to the 15 bytes Linux keeps). The error is the
  // system's description of why the thread could not be created.
  static std::expected<StackThread, std::string> spawn(std::string name, std::size_t stack_bytes,
                                                       std::function<void()> body);

  // The same thread detached: its handle is closed at once and nobody
  // joins it; the body's own state keeps what it needs alive.
  static std::expected<void, std::string> spawn_detached(std::string name, std::size_t stack_bytes,
                                                         std::move_only_function<void()> body);

  void join();
  bool joinable() const { return started_; }

 private:
  unsigned long handle_ = 0;
  bool started_ = false;
};

}  // namespace kiv::platform
