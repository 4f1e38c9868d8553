/*
 * Opens outgoing TCP connections and moves bytes over them with blocking calls. open_proxy_tunnel
 * checks the destination, then either connects straight to it or connects to the proxy and
 * exchanges a CONNECT request first. Both ways run through connect_with_timeout, which resolves
 * the host, and connect_addresses, which gives connect_one a share of the remaining time for each
 * address. Failures travel up as IoError values; waits, reads and writes interrupted by a signal
 * are retried.
 */
#include "platform/tcp_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include "base/text.h"

namespace kiv::platform {

namespace {

using Clock = std::chrono::steady_clock;

IoError last_errno() { return IoError::from_errno(errno); }

// Splits at whole seconds, since tv_usec has to stay below one million: 1500 ms becomes 1 s and
// 500000 us.
timeval to_timeval(std::chrono::milliseconds value) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(value.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((value.count() % 1000) * 1000);
  return tv;
}

// One attempt: non-blocking connect, back to blocking mode, wait at most
// `timeout` for it to finish.
std::expected<TcpStream, IoError> connect_one(const SocketAddress& address,
                                              std::chrono::milliseconds timeout) {
  // Starting non-blocking lets connect return at once with EINPROGRESS, so the poll below, not the
  // kernel's own connect timeout, bounds the wait.
  UniqueFd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(last_errno());
  int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length);
  if (rc != 0 && errno != EINPROGRESS) return std::unexpected(last_errno());
  // The connect may still be pending here; changing the mode does not disturb it, and read_some
  // and write_all rely on a blocking socket.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(last_errno());
  }
  if (rc == 0) return TcpStream(std::move(fd));

  auto deadline = Clock::now() + timeout;
  while (true) {
    // Rounded up, so 0.4 ms left still waits 1 ms instead of counting as expired. Recomputed on
    // each pass, so a signal does not restart the full timeout.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected(IoError::timed_out("connection timed out"));
    pollfd pfd{fd.get(), POLLOUT, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_errno());
    }
    if (ready == 0) return std::unexpected(IoError::timed_out("connection timed out"));
    int error = 0;
    socklen_t length = sizeof error;
    // A writable socket only means that the attempt has ended; SO_ERROR tells how, for example 0
    // for success or ECONNREFUSED.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      return std::unexpected(last_errno());
    }
    if (error != 0) return std::unexpected(IoError::from_errno(error));
    return TcpStream(std::move(fd));
  }
}

bool is_invalid_destination(std::string_view host) {
  if (host.empty()) return true;
  // Unsigned, so that bytes from 0x80 up do not turn negative and fall under the 0x20 bound; they
  // pass. Space, CR and LF are refused, as they would break up the CONNECT line and the Host
  // header.
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Reads the proxy's answer header one byte at a time, up to and including
// the empty line.
std::expected<std::string, IoError> read_proxy_header(TcpStream& stream) {
  std::string buffer;
  while (true) {
    char byte;
    auto got = stream.read_some(std::span<char>(&byte, 1));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected(IoError::eof());
    buffer.push_back(byte);
    // Tested before the limit, so a header of exactly kProxyHeaderLimit bytes that ends here is
    // still accepted.
    if (buffer.size() >= 4 && buffer.ends_with("\r\n\r\n")) return buffer;
    if (buffer.size() >= kProxyHeaderLimit) {
      return std::unexpected(IoError{IoErrorKind::other, std::string(kProxyHeadersTooLarge)});
    }
  }
}

// The status of "HTTP/1.x <status> ..." or nothing when the line does not parse.
std::optional<uint16_t> proxy_status(std::string_view header) {
  // Only the first two blank-separated fields of the first line count: "HTTP/1.1 200 OK" gives
  // 200, while "HTTP/2 200" or a header that fails the UTF-8 check gives nothing.
  if (!text::is_valid_utf8(header)) return std::nullopt;
  std::string_view line = header.substr(0, header.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (fields.size() < 2) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    if (pos >= line.size()) break;
    size_t end = pos;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    fields.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  if (fields.size() < 2 || (fields[0] != "HTTP/1.1" && fields[0] != "HTTP/1.0")) {
    return std::nullopt;
  }
  std::string_view digits = fields[1];
  // from_chars takes no leading plus, so one is skipped here and "+200" reads as 200. The end
  // check below refuses "200x", and a value above 65535 fails as out of range.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  uint16_t status = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return status;
}

}  // namespace

std::expected<bool, IoError> wait_socket_readable(int socket, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd pfd{socket, POLLIN, 0};
    // Clamped at 0 because a negative timeout would make poll wait without limit; an expired
    // deadline still polls once and so reports data already there.
    int ready = ::poll(&pfd, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return std::unexpected(last_errno());
  }
}

std::expected<bool, IoError> TcpStream::wait_readable(std::chrono::milliseconds timeout) {
  return wait_socket_readable(fd_.get(), timeout);
}

std::expected<std::size_t, IoError> TcpStream::read_some(std::span<char> buffer) {
  while (true) {
    ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
    // With a non-empty buffer, 0 means the peer has closed its side. An expired receive limit
    // comes back as an error instead.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(last_errno());
  }
}

std::expected<void, IoError> TcpStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE,
    // which by default ends the process. send may take only part of the bytes; the loop goes on
    // with the rest.
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_errno());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, IoError> set_receive_timeout(int socket, std::chrono::milliseconds receive) {
  timeval tv = to_timeval(receive);
  if (::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(last_errno());
  }
  return {};
}

std::expected<void, IoError> set_socket_timeouts(int socket, std::chrono::milliseconds receive,
                                                 std::chrono::milliseconds send) {
  if (auto set = set_receive_timeout(socket, receive); !set) return set;
  timeval tv = to_timeval(send);
  if (::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(last_errno());
  }
  return {};
}

std::expected<TcpStream, IoError> connect_addresses(std::span<const SocketAddress> addresses,
                                                    Clock::time_point deadline,
                                                    std::chrono::milliseconds per_address) {
  IoError last{IoErrorKind::not_found, std::string(kNoAddressFound)};
  for (const SocketAddress& address : addresses) {
    // Rounded down, so less than 1 ms left ends the loop. With a 10 s budget and 3 s per address,
    // four addresses that never answer get 3, 3, 3 and about 1 s.
    auto remaining = std::chrono::floor<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) return std::unexpected(last);
    auto attempt = connect_one(address, std::min(remaining, per_address));
    if (attempt) return attempt;
    last = std::move(attempt.error());
  }
  return std::unexpected(last);
}

std::expected<TcpStream, IoError> connect_with_timeout(std::string_view host, uint16_t port,
                                                       ConnectLimits limits) {
  // The budget starts before resolution: a slow resolver eats into it.
  auto deadline = Clock::now() + limits.budget;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list one address several times, and each copy would
  // cost an attempt.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string host_text(host);
  std::string port_text = std::to_string(port);
  int rc = ::getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &found);
  if (rc != 0) {
    // For EAI_SYSTEM the real cause is in errno.
    std::string why = rc == EAI_SYSTEM ? last_errno().text : ::gai_strerror(rc);
    return std::unexpected(
        IoError{IoErrorKind::other, fmt::format("failed to lookup address information: {}", why)});
  }
  std::vector<SocketAddress> addresses;
  for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
    if (at->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress address;
    // Copied out so that the resolver's list can be freed before the connect attempts begin.
    std::memcpy(&address.storage, at->ai_addr, at->ai_addrlen);
    address.length = at->ai_addrlen;
    addresses.push_back(address);
  }
  ::freeaddrinfo(found);
  return connect_addresses(addresses, deadline, limits.per_address);
}

std::expected<TcpStream, IoError> open_proxy_tunnel(const std::optional<ProxyEndpoint>& proxy,
                                                    std::string_view host, uint16_t port,
                                                    ConnectLimits limits) {
  // Comes first, so a bad host is refused with or without a proxy and before a connection is made.
  if (is_invalid_destination(host)) {
    return std::unexpected(IoError{IoErrorKind::invalid_input, std::string(kInvalidDestination)});
  }
  if (!proxy) return connect_with_timeout(host, port, limits);

  auto stream = connect_with_timeout(proxy->host, proxy->port, limits);
  if (!stream) return stream;
  constexpr std::chrono::milliseconds kExchangeLimit{10'000};
  if (auto set = set_socket_timeouts(stream->socket(), kExchangeLimit, kExchangeLimit); !set) {
    return std::unexpected(set.error());
  }
  // A colon marks an IPv6 literal, which needs brackets to set it apart from the port: ::1 and 993
  // give [::1]:993.
  std::string authority = host.find(':') != std::string_view::npos
                              ? fmt::format("[{}]:{}", host, port)
                              : fmt::format("{}:{}", host, port);
  std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", authority);
  if (auto sent = stream->write_all(request); !sent) return std::unexpected(sent.error());
  auto header = read_proxy_header(*stream);
  if (!header) return std::unexpected(header.error());
  auto status = proxy_status(*header);
  if (status && *status >= 200 && *status <= 299) return stream;
  // A status that did not parse compares unequal to 407 and ends as a rejection.
  if (status == 407) {
    return std::unexpected(IoError{IoErrorKind::permission_denied, std::string(kProxyNeedsAuth)});
  }
  return std::unexpected(IoError{IoErrorKind::other, std::string(kProxyRejected)});
}

}  // namespace kiv::platform
