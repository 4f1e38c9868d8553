/*
 * Opens listening sockets on loopback and has one thread accept a single connection on each, which
 * then stays open and silent until release() or the destructor closes it. The constructor sets
 * each port number before it starts the thread, so port() reads it without the lock. The
 * connection and the two flags of a slot change later and are shared under mutex_.
 */
#include "tests/e2e/support/held_ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <utility>

namespace kiv::e2e {

HeldPorts::HeldPorts(int count, int lifetime_seconds) : slots_(count) {
  for (Slot& slot : slots_) {
    slot.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (slot.listen_fd < 0 ||
        ::bind(slot.listen_fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(slot.listen_fd, 1) != 0 ||
        ::getsockname(slot.listen_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      // Leaves the thread unstarted, so ok() answers false; the destructor still closes the
      // sockets opened so far.
      return;
    }
    slot.port = ntohs(address.sin_port);
  }
  thread_ = std::thread([this, lifetime_seconds] { run(lifetime_seconds); });
}

HeldPorts::~HeldPorts() {
  stop_ = true;
  // Joined before the closes, so the thread no longer polls or accepts on these descriptors.
  if (thread_.joinable()) thread_.join();
  for (Slot& slot : slots_) {
    if (slot.connection_fd >= 0) ::close(slot.connection_fd);
    if (slot.listen_fd >= 0) ::close(slot.listen_fd);
  }
}

bool HeldPorts::accepted(int i) const {
  std::lock_guard lock(mutex_);
  return slots_[i].connection_fd >= 0 || slots_[i].released;
}

void HeldPorts::release(int i) {
  std::lock_guard lock(mutex_);
  Slot& slot = slots_[i];
  slot.released = true;
  // The -1 keeps a second release or the destructor from closing the same descriptor number again.
  if (slot.connection_fd >= 0) ::close(std::exchange(slot.connection_fd, -1));
}

void HeldPorts::run(int lifetime_seconds) {
  // Bounded like every loop of a test: the suite's time-out is longer.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime_seconds);
  while (!stop_ && std::chrono::steady_clock::now() < until) {
    std::vector<pollfd> waiting;
    std::vector<int> index;
    {
      std::lock_guard lock(mutex_);
      for (int i = 0; i < size(); ++i) {
        if (slots_[i].taken) continue;
        waiting.push_back({slots_[i].listen_fd, POLLIN, 0});
        index.push_back(i);
      }
    }
    if (waiting.empty()) return;
    // The 100 ms limit lets the loop notice stop_ even when nobody connects.
    if (::poll(waiting.data(), waiting.size(), 100) <= 0) continue;
    for (std::size_t k = 0; k < waiting.size(); ++k) {
      if (!(waiting[k].revents & POLLIN)) continue;
      int fd = ::accept4(waiting[k].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      Slot& slot = slots_[index[k]];
      // Keeps the port out of later polls, even once release() has set connection_fd back to -1.
      slot.taken = true;
      if (slot.released) {
        ::close(fd);
      } else {
        slot.connection_fd = fd;
      }
    }
  }
}

}  // namespace kiv::e2e
