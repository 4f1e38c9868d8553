// Outgoing TCP: a connect over every resolved address within one time
// budget, and the same directly or through an HTTP CONNECT tunnel. Both
// block; run them on the blocking pool. IMAP, SMTP and the token client open
// all their streams through `open_proxy_tunnel`.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/byte_stream.h"
#include "platform/io_error.h"
#include "platform/unique_fd.h"

namespace kiv::platform {

class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(UniqueFd fd) : fd_(std::move(fd)) {}

  std::expected<std::size_t, IoError> read_some(std::span<char> buffer) override;
  std::expected<void, IoError> write_all(std::string_view bytes) override;
  std::expected<bool, IoError> wait_readable(std::chrono::milliseconds timeout) override;
  int socket() const override { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// Waits at most `timeout` for `socket` to become readable (or hung up).
std::expected<bool, IoError> wait_socket_readable(int socket, std::chrono::milliseconds timeout);

// Receive and send limits of a socket (SO_RCVTIMEO, SO_SNDTIMEO), receive
// first; zero means none.
std::expected<void, IoError> set_socket_timeouts(int socket, std::chrono::milliseconds receive,
                                                 std::chrono::milliseconds send);
std::expected<void, IoError> set_receive_timeout(int socket, std::chrono::milliseconds receive);

struct ConnectLimits {
  std::chrono::milliseconds budget{10'000};      // for resolution and every attempt together
  std::chrono::milliseconds per_address{3'000};  // at most this much for one address
};

// Resolves `host` (a name or an IP literal without brackets) and tries each
// address in the resolver's order until one connects or the budget is gone.
// The stream has no read or write limits. Errors: the resolver's failure;
// "No network address found" (not_found) when there is no address or no
// time left before the first attempt; else the last attempt's error.
std::expected<TcpStream, IoError> connect_with_timeout(std::string_view host, uint16_t port,
                                                       ConnectLimits limits = {});

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// The attempt loop of `connect_with_timeout` over given addresses.
std::expected<TcpStream, IoError> connect_addresses(std::span<const SocketAddress> addresses,
                                                    std::chrono::steady_clock::time_point deadline,
                                                    std::chrono::milliseconds per_address);

// Where the CONNECT tunnel goes: the proxy's host (IPv6 without brackets)
// and port.
struct ProxyEndpoint {
  std::string host;
  uint16_t port = 0;
  friend bool operator==(const ProxyEndpoint&, const ProxyEndpoint&) = default;
};

inline constexpr std::string_view kInvalidDestination = "Invalid network destination";
inline constexpr std::string_view kNoAddressFound = "No network address found";
inline constexpr std::string_view kProxyHeadersTooLarge = "Proxy response headers too large";
inline constexpr std::string_view kProxyNeedsAuth = "Network proxy requires authentication";
inline constexpr std::string_view kProxyRejected = "Network proxy rejected CONNECT tunnel";
inline constexpr std::size_t kProxyHeaderLimit = 16'384;

// Without a proxy: `connect_with_timeout`. With one: connects to it, sets
// 10-second receive and send limits (kept on the returned stream), sends a
// bare CONNECT and reads the answer byte by byte, so not one byte of the
// destination's data is consumed. A 2xx status opens the tunnel.
std::expected<TcpStream, IoError> open_proxy_tunnel(const std::optional<ProxyEndpoint>& proxy,
                                                    std::string_view host, uint16_t port,
                                                    ConnectLimits limits = {});

}  // namespace kiv::platform
