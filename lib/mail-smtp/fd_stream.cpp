/*
 * Gives blocking-style reads and writes on a socket that respect a deadline. Both loop over wait,
 * which polls until the descriptor is ready or time is up, and then make one non-blocking call
 * that may send them round again.
 */
#include "mail-smtp/fd_stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace kiv::smtp {
namespace {

StreamError os_error(int err) { return {std::strerror(err), false}; }

}  // namespace

FdStream::FdStream(platform::UniqueFd fd) : fd_(std::move(fd)) {}

std::expected<void, StreamError> FdStream::wait(short events, Deadline deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The time left is cut to whole milliseconds, so a remainder of 0.9 ms already counts as timed
    // out.
    if (left <= 0) return std::unexpected(StreamError{"operation timed out", true});
    pollfd p{fd_.get(), events, 0};
    // Capping one poll at 60 seconds keeps the value within int; a longer wait, say 150 seconds,
    // simply takes several rounds.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return std::unexpected(os_error(errno));
  }
}

std::expected<std::size_t, StreamError> FdStream::read_some(char* buffer, std::size_t size,
                                                            Deadline deadline) {
  for (;;) {
    if (auto ok = wait(POLLIN, deadline); !ok) return std::unexpected(ok.error());
    const ssize_t n = ::recv(fd_.get(), buffer, size, MSG_DONTWAIT);
    // Zero bytes for a non-empty buffer means the peer has closed its side; it is returned as
    // success.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return std::unexpected(os_error(errno));
    }
  }
}

std::expected<void, StreamError> FdStream::write_all(std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    if (auto ok = wait(POLLOUT, deadline); !ok) return std::unexpected(ok.error());
    // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE that could end the
    // process.
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return std::unexpected(os_error(errno));
    }
  }
  return {};
}

}  // namespace kiv::smtp
