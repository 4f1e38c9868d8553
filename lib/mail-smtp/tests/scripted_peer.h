// A scripted SMTP peer for tests: a thread runs a script against one end of
// a socket pair (or an accepted loopback connection) and records what the
// client sent, so a test can make the server do what a real one will not.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mail-smtp/net_stream.h"
#include "platform/tcp_stream.h"

namespace kiv::smtp::testing {

class PeerConn {
 public:
  explicit PeerConn(int fd) : fd_(fd) {}

  void send(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // One line without its CR LF; empty when the client closed or 5 s passed.
  std::string line() {
    for (;;) {
      const std::size_t lf = buf_.find('\n');
      if (lf != std::string::npos) {
        std::string l = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        lines.push_back(l);
        return l;
      }
      if (!fill()) return {};
    }
  }
  // The DATA bytes up to and including the end-of-data line.
  std::string data() {
    for (;;) {
      const std::size_t end = buf_.find("\r\n.\r\n");
      if (end != std::string::npos) {
        std::string d = buf_.substr(0, end + 5);
        buf_.erase(0, end + 5);
        return d;
      }
      if (buf_.rfind(".\r\n", 0) == 0) {  // an empty message
        buf_.erase(0, 3);
        return ".\r\n";
      }
      if (!fill()) return buf_;
    }
  }
  // Waits (bounded) until the client closes its end.
  void wait_closed() {
    while (fill()) {
    }
  }
  void close() { ::shutdown(fd_, SHUT_RDWR); }
  // The client closed, or nothing came for 5 s.
  bool closed() const { return closed_; }

  std::vector<std::string> lines;

 private:
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    char tmp[4096];
    const ssize_t n = ::poll(&p, 1, 5000) > 0 ? ::recv(fd_, tmp, sizeof tmp, 0) : -1;
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  std::string buf_;
  bool closed_ = false;
};

using Script = std::function<void(PeerConn&)>;

// A connected pair: the client's FdStream and the scripted other end.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(Script script) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    client_fd_ = fds[0];
    server_fd_ = fds[1];
    thread_ = std::thread([this, script = std::move(script)] {
      PeerConn conn(server_fd_);
      script(conn);
      std::lock_guard lock(mu_);
      lines_ = conn.lines;
    });
  }
  ~ScriptedPeer() {
    join();
    if (client_fd_ >= 0) ::close(client_fd_);
    ::close(server_fd_);
  }
  std::unique_ptr<NetStream> stream() {
    return std::make_unique<NetStream>(
        std::make_unique<platform::TcpStream>(platform::UniqueFd(std::exchange(client_fd_, -1))));
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> lines() {
    join();
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  int client_fd_ = -1;
  int server_fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

inline Deadline in_seconds(int s) { return Clock::now() + std::chrono::seconds(s); }

}  // namespace kiv::smtp::testing
