/*
 * Talks to a loopback server over a non-blocking socket and makes it look blocking by polling with
 * a timeout whenever the socket is not ready. connect() creates the State that owns socket, TLS
 * objects and read buffer; start_tls() may then switch the same connection to TLS, after which
 * send() and fill() take the TLS path. The reading methods all draw on that one buffer, which
 * fill() extends, so lines and counted bytes can be read in turn without losing data. imap() and
 * smtp() add the rule by which each protocol marks the end of a reply. Failures come back as text
 * in std::expected.
 */
#include "tests/support/servers/wire_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kiv::testing {

namespace {

using std::chrono::milliseconds;

std::expected<sockaddr_in, std::string> loopback_address(const std::string& host, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Parses dotted addresses and resolves no names, so "localhost" is refused here.
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return std::unexpected(fmt::format("not an IPv4 address: {}", host));
  }
  // Test servers live on loopback only.
  if ((ntohl(addr.sin_addr.s_addr) >> 24) != 127) {
    return std::unexpected(fmt::format("refusing non-loopback address {}", host));
  }
  return addr;
}

std::string ssl_error_text() {
  std::string text;
  // Empties OpenSSL's per-thread error queue, so that old entries are not blamed on a later call.
  // The queue can be empty, for instance after a timeout, and then the fixed text is used.
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? std::string("TLS error") : text;
}

bool is_ip_literal(const std::string& name) {
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, name.c_str(), &v4) == 1 ||
         ::inet_pton(AF_INET6, name.c_str(), &v6) == 1;
}

}  // namespace

std::expected<uint16_t, std::string> free_port(const std::string& host) {
  // Port 0 lets the kernel choose a free port, and getsockname() reads the choice back. The socket
  // is closed before returning, so another process may take the port before the caller binds it.
  auto addr = loopback_address(host, 0);
  if (!addr) return std::unexpected(addr.error());
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(fmt::format("socket: {}", std::strerror(errno)));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0) {
    // Saved first, because close() may change errno.
    int err = errno;
    ::close(fd);
    return std::unexpected(fmt::format("bind {}: {}", host, std::strerror(err)));
  }
  socklen_t len = sizeof *addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&*addr), &len);
  ::close(fd);
  return ntohs(addr->sin_port);
}

bool port_accepts(const std::string& host, uint16_t port) {
  // The connection is dropped again at once, so the server sees a client that connects and leaves.
  // An address outside loopback gives false as well.
  return WireClient::connect(host, port, milliseconds(500)).has_value();
}

struct WireClient::State {
  int fd = -1;
  milliseconds timeout{5000};
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  std::string buffer;  // bytes read but not yet returned

  // The order matters: SSL_shutdown() still writes a closing alert to the socket, so the
  // descriptor is closed last. SSL_set_fd() does not hand over the descriptor, which is why it is
  // closed here.
  ~State() {
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    if (ctx != nullptr) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }

  // Waits until the socket is readable or writable; false on timeout.
  bool wait(short events) {
    pollfd p{fd, events, 0};
    for (;;) {
      // The timeout applies to one wait and starts anew after a signal, so an operation with
      // several waits can take longer in total. Error and hang-up also count as ready; the socket
      // call that follows reports them.
      int rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
      if (rc < 0 && errno == EINTR) continue;
      return rc > 0;
    }
  }

  // Reads some bytes into `buffer`; an error on timeout or end of stream.
  std::expected<void, std::string> fill() {
    char chunk[4096];
    for (;;) {
      if (ssl != nullptr) {
        // Bytes OpenSSL has already decrypted are invisible to poll(). Of a 16384-byte record,
        // 12288 bytes are still pending after the first 4096-byte chunk, and polling for them
        // could time out although they are at hand.
        if (SSL_pending(ssl) == 0 && !wait(POLLIN)) {
          return std::unexpected(std::string("read timed out"));
        }
        int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n > 0) {
          buffer.append(chunk, static_cast<size_t>(n));
          return {};
        }
        int err = SSL_get_error(ssl, n);
        // The socket had data but no full application record yet, such as part of a record or a
        // handshake message, so it waits for more.
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) continue;
        if (err == SSL_ERROR_ZERO_RETURN) return std::unexpected(std::string("connection closed"));
        return std::unexpected(ssl_error_text());
      }
      if (!wait(POLLIN)) return std::unexpected(std::string("read timed out"));
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(fmt::format("read: {}", std::strerror(errno)));
      if (n == 0) return std::unexpected(std::string("connection closed"));
      buffer.append(chunk, static_cast<size_t>(n));
      return {};
    }
  }
};

WireClient::WireClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defined here because State is incomplete in the header. A
// moved-from client holds no State and must not be used except to be assigned to or destroyed.
WireClient::WireClient(WireClient&&) noexcept = default;
WireClient& WireClient::operator=(WireClient&&) noexcept = default;
WireClient::~WireClient() = default;

std::expected<WireClient, std::string> WireClient::connect(const std::string& host, uint16_t port,
                                                           milliseconds timeout) {
  auto addr = loopback_address(host, port);
  if (!addr) return std::unexpected(addr.error());
  auto state = std::make_unique<State>();
  state->timeout = timeout;
  // From here on, each error return closes the socket through State's destructor. The socket stays
  // non-blocking for its whole life, which is what makes the timeouts work.
  state->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (state->fd < 0) return std::unexpected(fmt::format("socket: {}", std::strerror(errno)));
  if (::connect(state->fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0) {
    if (errno != EINPROGRESS) {
      return std::unexpected(fmt::format("connect {}:{}: {}", host, port, std::strerror(errno)));
    }
    // A pending connect becomes writable when it succeeds and also when it fails, so SO_ERROR has
    // to tell the two apart; a refused port shows up there.
    if (!state->wait(POLLOUT)) {
      return std::unexpected(fmt::format("connect {}:{} timed out", host, port));
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(state->fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      return std::unexpected(fmt::format("connect {}:{}: {}", host, port, std::strerror(err)));
    }
  }
  return WireClient(std::move(state));
}

bool WireClient::tls() const { return state_->ssl != nullptr; }

std::expected<void, std::string> WireClient::start_tls(const std::filesystem::path& ca_file,
                                                       const std::string& server_name) {
  State& s = *state_;
  if (s.ssl != nullptr) return std::unexpected(std::string("TLS already started"));
  if (!s.buffer.empty()) {
    // Bytes the server sent in the clear before the handshake must not be
    // taken for protected data.
    return std::unexpected(std::string("unread plaintext before TLS handshake"));
  }
  s.ctx = SSL_CTX_new(TLS_client_method());
  if (s.ctx == nullptr) return std::unexpected(ssl_error_text());
  SSL_CTX_set_min_proto_version(s.ctx, TLS1_2_VERSION);
  // An untrusted certificate makes the handshake itself fail. The trust store holds just the given
  // CA file, as the system's default roots are not loaded.
  SSL_CTX_set_verify(s.ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(s.ctx, ca_file.c_str(), nullptr) != 1) {
    return std::unexpected(fmt::format("load CA {}: {}", ca_file.string(), ssl_error_text()));
  }
  s.ssl = SSL_new(s.ctx);
  SSL_set_fd(s.ssl, s.fd);
  // SNI carries host names, not addresses, so for an address none is sent and the certificate's IP
  // entries are checked instead. The name must be set before SSL_connect(), which does the check.
  if (is_ip_literal(server_name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s.ssl), server_name.c_str());
  } else {
    SSL_set_tlsext_host_name(s.ssl, server_name.c_str());
    SSL_set1_host(s.ssl, server_name.c_str());
  }
  // SSL_connect() is repeated until the handshake is done, waiting in the direction OpenSSL asks
  // for. A wait that times out falls through to the failure below.
  for (;;) {
    int rc = SSL_connect(s.ssl);
    if (rc == 1) break;
    int err = SSL_get_error(s.ssl, rc);
    if (err == SSL_ERROR_WANT_READ && s.wait(POLLIN)) continue;
    if (err == SSL_ERROR_WANT_WRITE && s.wait(POLLOUT)) continue;
    std::string why = ssl_error_text();
    // Read before SSL_free(), since the result belongs to the SSL object; it names the certificate
    // problem that the error queue describes just in general terms.
    long verify = SSL_get_verify_result(s.ssl);
    if (verify != X509_V_OK) why += fmt::format(" ({})", X509_verify_cert_error_string(verify));
    SSL_free(s.ssl);
    // Lets tls() report false after a failed handshake and keeps the destructor from freeing the
    // object twice.
    s.ssl = nullptr;
    return std::unexpected("TLS handshake failed: " + why);
  }
  return {};
}

std::expected<void, std::string> WireClient::send(std::string_view bytes) {
  State& s = *state_;
  size_t done = 0;
  while (done < bytes.size()) {
    if (s.ssl != nullptr) {
      // `done` does not move on a retry, so the same pointer and length are passed again, as
      // OpenSSL requires after an unfinished write.
      int n = SSL_write(s.ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      int err = SSL_get_error(s.ssl, n);
      if (err == SSL_ERROR_WANT_WRITE && s.wait(POLLOUT)) continue;
      // TLS may need to read before it can write, for example to process a handshake message.
      if (err == SSL_ERROR_WANT_READ && s.wait(POLLIN)) continue;
      return std::unexpected(ssl_error_text());
    }
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return; otherwise SIGPIPE
    // could end the test process. A short write just advances `done`, and the loop sends the rest.
    ssize_t n = ::send(s.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && s.wait(POLLOUT)) continue;
    return std::unexpected(fmt::format("send: {}", std::strerror(errno)));
  }
  return {};
}

std::expected<std::string, std::string> WireClient::read_line() {
  State& s = *state_;
  for (;;) {
    // Looks in the buffer before reading: with "a\r\nb" buffered it returns "a" and leaves "b" for
    // the next call. If the stream ends without a newline, the unfinished text stays in the buffer
    // and the error is returned.
    auto end = s.buffer.find('\n');
    if (end != std::string::npos) {
      std::string line = s.buffer.substr(0, end);
      s.buffer.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (auto filled = s.fill(); !filled) return std::unexpected(filled.error());
  }
}

std::expected<std::string, std::string> WireClient::read_bytes(size_t count) {
  State& s = *state_;
  // Bytes beyond `count` stay buffered for the next read. On an error nothing is removed, and a
  // count of 0 returns without touching the socket.
  while (s.buffer.size() < count) {
    if (auto filled = s.fill(); !filled) return std::unexpected(filled.error());
  }
  std::string out = s.buffer.substr(0, count);
  s.buffer.erase(0, count);
  return out;
}

std::expected<std::vector<std::string>, std::string> WireClient::read_until(
    const std::function<bool(std::string_view)>& last) {
  std::vector<std::string> lines;
  for (;;) {
    auto line = read_line();
    // The lines gathered so far are dropped with the error, and they have already left the buffer.
    if (!line) return std::unexpected(line.error());
    lines.push_back(std::move(*line));
    if (last(lines.back())) return lines;
  }
}

std::expected<std::vector<std::string>, std::string> WireClient::imap(std::string_view tag,
                                                                      std::string_view command) {
  if (auto sent = send(fmt::format("{} {}\r\n", tag, command)); !sent) {
    return std::unexpected(sent.error());
  }
  // The space is part of the match, so tag "a1" does not end on a reply tagged "a10".
  std::string prefix = fmt::format("{} ", tag);
  return read_until([&](std::string_view line) { return line.starts_with(prefix); });
}

std::expected<std::vector<std::string>, std::string> WireClient::smtp(std::string_view command) {
  if (!command.empty()) {
    if (auto sent = send(fmt::format("{}\r\n", command)); !sent) {
      return std::unexpected(sent.error());
    }
  }
  // "250-SIZE" has a dash after the code and announces more lines; "250 OK" ends the reply, and so
  // does a bare "250", which is too short to have a fourth character. With an empty command
  // nothing is sent, which is how the greeting is read.
  return read_until([](std::string_view line) { return line.size() < 4 || line[3] != '-'; });
}

std::string find_line(const std::vector<std::string>& lines, std::string_view prefix) {
  for (const auto& line : lines) {
    // An empty prefix matches the first line. An empty result can mean no match or, with such a
    // prefix, an empty line.
    if (line.starts_with(prefix)) return line;
  }
  return {};
}

}  // namespace kiv::testing
