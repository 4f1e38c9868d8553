// A loopback listener that records every connection made to it and the
// first bytes sent on each: a fetch of any URL under origin() shows here,
// whatever the scheme or path.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kiv::testing {

// The constructor binds, listens and starts a thread that takes connections one at a time and
// closes each without an answer. If the socket cannot be set up, port() stays 0 and no thread
// runs, so a count of zero means something only when the port is not 0.
class LoopbackRecorder {
 public:
  LoopbackRecorder() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port left at 0 in the bind lets the kernel pick a free one, which getsockname then
    // reports.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd_, 16) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackRecorder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  LoopbackRecorder(const LoopbackRecorder&) = delete;
  LoopbackRecorder& operator=(const LoopbackRecorder&) = delete;

  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }
  std::vector<std::string> first_bytes() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout bounds how long the destructor waits for an idle thread to see stop_.
      if (poll(&p, 1, 50) <= 0) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Counted before the bytes are read, so connections() can be one ahead of first_bytes()
      // while the client is given its 200 ms.
      ++connections_;
      char buf[512];
      pollfd r{c, POLLIN, 0};
      std::string got;
      if (poll(&r, 1, 200) > 0) {
        const ssize_t n = read(c, buf, sizeof buf);
        if (n > 0) got.assign(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        // A client that sent nothing in that time is still recorded, as an empty string.
        seen_.push_back(std::move(got));
      }
      close(c);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
  std::thread thread_;
};

}  // namespace kiv::testing
