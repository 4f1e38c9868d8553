// Loopback ports that each take one connection and hold it, saying
// nothing, until the test lets it go (the port then closes it): a command
// talking to one stays in flight for exactly as long as the test wants.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace kiv::e2e {

class HeldPorts {
 public:
  // `count` ports on 127.0.0.1, served by a thread of their own for at most
  // `lifetime` seconds.
  explicit HeldPorts(int count, int lifetime_seconds = 600);
  ~HeldPorts();
  HeldPorts(const HeldPorts&) = delete;
  HeldPorts& operator=(const HeldPorts&) = delete;

  bool ok() const { return thread_.joinable(); }
  int size() const { return static_cast<int>(slots_.size()); }
  std::uint16_t port(int i) const { return slots_[i].port; }
  // The port's one connection came (or the port was let go before it did).
  bool accepted(int i) const;
  void release(int i);

 private:
  struct Slot {
    int listen_fd = -1;
    int connection_fd = -1;
    std::uint16_t port = 0;
    bool released = false;
    bool taken = false;
  };

  void run(int lifetime_seconds);

  mutable std::mutex mutex_;
  std::vector<Slot> slots_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kiv::e2e
