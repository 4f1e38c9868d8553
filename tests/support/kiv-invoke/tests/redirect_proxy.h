// An HTTP CONNECT proxy on 127.0.0.1 that sends every tunnel to a loopback
// port chosen by the requested port, whatever host was named. It lets an
// account that must name Google's servers (an app-password account) reach
// the test servers, with the TLS name still checked against the requested
// host. It records the authorities it was asked for.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kiv::testing {

// An acceptor thread polls the listening socket and gives each connection its own thread, which
// reads the CONNECT head, notes the authority, looks up the port in routes_ and copies bytes to
// the chosen loopback port. TLS passes through unopened, so the handshake stays between client and
// test server. routes_ is not changed after construction and is read without a lock, while mutex_
// guards the lists of threads and authorities. Waits use short poll timeouts so that the loops
// notice stop_.
class RedirectProxy {
 public:
  // requested port -> loopback port
  explicit RedirectProxy(std::map<std::uint16_t, std::uint16_t> routes)
      : routes_(std::move(routes)) {
    // The port is left at 0, so the kernel picks a free one and getsockname reads it back. If a
    // step fails, no thread starts and port_ stays 0.
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 16) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~RedirectProxy() {
    // Set before the shutdown, so the acceptor finds it when it wakes. The listening descriptor is
    // closed only after the join, since its number could otherwise be reused while the acceptor
    // still polls it.
    stop_ = true;
    shutdown(listen_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    close(listen_);
    std::lock_guard lock(mutex_);
    for (auto& t : tunnels_) t.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // Finished threads stay in tunnels_ too, until the destructor joins them.
      std::lock_guard lock(mutex_);
      tunnels_.emplace_back([this, client] { tunnel(client); });
    }
  }

  void tunnel(int client) {
    std::string head;
    char c;
    // Reads one byte at a time so that nothing after the blank line is consumed; those bytes
    // belong to the tunnel. The head is limited to 8192 bytes, with up to 5 s of waiting for each.
    while (head.size() < 8192 && !head.ends_with("\r\n\r\n") && wait_readable(client, 5000) &&
           read(client, &c, 1) == 1) {
      head.push_back(c);
    }
    // "CONNECT host:port HTTP/1.1"
    std::string authority;
    // For "CONNECT host:993 HTTP/1.1" the second space is at index 16, so 16 - 8 = 8 characters
    // are taken: "host:993". Any other method leaves the authority empty.
    if (head.starts_with("CONNECT ")) authority = head.substr(8, head.find(' ', 8) - 8);
    {
      std::lock_guard lock(mutex_);
      // Recorded before routing, so refused requests are listed too.
      requested_.push_back(authority);
    }
    // The last colon is used, so "[::1]:993" still gives port 993.
    auto colon = authority.rfind(':');
    auto route =
        colon == std::string::npos
            ? routes_.end()
            : routes_.find(static_cast<std::uint16_t>(std::stoi(authority.substr(colon + 1))));
    int upstream = route == routes_.end() ? -1 : connect_loopback(route->second);
    if (upstream < 0) {
      const char refused[] = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
      (void)write(client, refused, sizeof refused - 1);
      close(client);
      return;
    }
    // The array's terminating NUL is left out of the write; the client would take it as the first
    // byte of the tunnel.
    const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)write(client, ok, sizeof ok - 1);
    relay(client, upstream);
    close(upstream);
    close(client);
  }

  static bool wait_readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  }

  // The caller owns the returned descriptor; -1 means the connection failed and nothing is left
  // open.
  static int connect_loopback(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // Both ways until either side closes, the proxy stops or 60 s pass idle.
  void relay(int a, int b) {
    char buf[16384];
    // 300 empty polls of 200 ms make the 60 s; traffic in either direction starts the count again.
    for (int idle = 0; !stop_ && idle < 300;) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      int ready = poll(p, 2, 200);
      if (ready < 0) return;
      if (ready == 0) {
        ++idle;
        continue;
      }
      idle = 0;
      for (int i = 0; i < 2; ++i) {
        // Hang-ups and errors are read as well, because read then reports the end and the loop
        // stops instead of spinning on a poll that returns at once.
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n <= 0) return;
        if (write(p[1 - i].fd, buf, static_cast<std::size_t>(n)) != n) return;
      }
    }
  }

  std::map<std::uint16_t, std::uint16_t> routes_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> tunnels_;
  std::vector<std::string> requested_;
};

}  // namespace kiv::testing
