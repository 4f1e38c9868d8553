/*
 * Listens on a free port and hands each accepted connection to a handler that plays the server's
 * side of a conversation, in plain text or TLS. One background thread accepts; the handler runs on
 * it, or on a thread per connection when the options ask for concurrency. Received bytes pass
 * through fill() into a buffer kept for each connection, from which the read methods take their
 * share. The TLS context belongs to the server and is lent to connections, so the destructor joins
 * the threads before freeing it.
 */
#include "tests/support/servers/scripted_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kiv::testing {

// What one connection owns: its socket and, once TLS has begun, its SSL object. A non-null ssl is
// what switches reading and sending to TLS. ctx is borrowed from the server and not freed here.
struct ScriptedConnection::State {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  std::string buffer;

  ~State() {
    if (ssl != nullptr) {
      // The close notice needs the socket, so it goes out before the descriptor is closed.
      // SSL_set_fd leaves the descriptor to its caller, hence the separate close.
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    if (fd >= 0) ::close(fd);
  }
};

namespace {

std::string ssl_errors() {
  std::string text;
  // Empties the thread's whole OpenSSL error queue, so that old entries are not taken for the
  // cause of a later failure.
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? std::string("TLS error") : text;
}

bool wait_readable(int fd, std::chrono::milliseconds timeout) {
  pollfd pfd{fd, POLLIN, 0};
  // A hang-up or socket error also counts as readable; the read that follows then reports it.
  return ::poll(&pfd, 1, static_cast<int>(timeout.count())) > 0;
}

// Reads once into the buffer; 0 on end of stream, -1 on error or time-out.
long fill(ScriptedConnection::State& s, std::chrono::milliseconds timeout) {
  char chunk[4096];
  // Decrypted bytes may already wait inside OpenSSL, where poll cannot see them. Of a 5000-byte
  // record the first read takes 4096; polling for the other 904 could run into the time-out though
  // they are at hand.
  if (s.ssl != nullptr && SSL_pending(s.ssl) > 0) {
    int n = SSL_read(s.ssl, chunk, sizeof chunk);
    if (n > 0) s.buffer.append(chunk, static_cast<size_t>(n));
    return n > 0 ? n : -1;
  }
  if (!wait_readable(s.fd, timeout)) return -1;
  if (s.ssl != nullptr) {
    int n = SSL_read(s.ssl, chunk, sizeof chunk);
    if (n > 0) {
      s.buffer.append(chunk, static_cast<size_t>(n));
      return n;
    }
    int err = SSL_get_error(s.ssl, n);
    // A peer that drops the connection without a TLS close notice can end up here as a system-call
    // error, and counts as end of stream too.
    if (err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SYSCALL) return 0;
    if (err == SSL_ERROR_WANT_READ) return fill(s, timeout);
    return -1;
  }
  ssize_t n = ::recv(s.fd, chunk, sizeof chunk, 0);
  if (n > 0) s.buffer.append(chunk, static_cast<size_t>(n));
  return n;
}

}  // namespace

ScriptedConnection::ScriptedConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}
ScriptedConnection::~ScriptedConnection() = default;

std::expected<void, std::string> ScriptedConnection::send(std::string_view bytes) {
  // One call may take only part of the bytes, so the rest is sent in further rounds. On a plain
  // socket MSG_NOSIGNAL turns a vanished peer into an error return, not a SIGPIPE that would end
  // the process.
  while (!bytes.empty()) {
    long n = state_->ssl != nullptr
                 ? SSL_write(state_->ssl, bytes.data(), static_cast<int>(bytes.size()))
                 : ::send(state_->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (state_->ssl == nullptr && errno == EINTR) continue;
      return std::unexpected(std::string("send failed"));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::expected<std::string, std::string> ScriptedConnection::read_line() {
  // One deadline covers the whole line, so a peer trickling single bytes cannot stretch the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    size_t lf = state_->buffer.find('\n');
    if (lf != std::string::npos) {
      std::string line = state_->buffer.substr(0, lf);
      // Only the line and its LF leave the buffer: "A\r\nB" returns "A" and keeps "B" for the next
      // read.
      state_->buffer.erase(0, lf + 1);
      if (line.ends_with('\r')) line.pop_back();
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(std::string("read timed out"));
    long n = fill(*state_, left);
    if (n == 0) return std::unexpected(std::string("peer closed"));
    if (n < 0) return std::unexpected(std::string("read failed or timed out"));
  }
}

// Returns at most `count` bytes and does not wait for that many: with 10 buffered, a count of 4
// returns 4 and keeps 6, while a count of 20 returns the 10. The socket is read only when the
// buffer is empty.
std::expected<std::string, std::string> ScriptedConnection::read_some(size_t count) {
  if (state_->buffer.empty()) {
    long n = fill(*state_, timeout);
    if (n == 0) return std::unexpected(std::string("peer closed"));
    if (n < 0) return std::unexpected(std::string("read failed or timed out"));
  }
  std::string out = state_->buffer.substr(0, count);
  state_->buffer.erase(0, out.size());
  return out;
}

// Throws away everything still buffered or arriving until the stream ends. The time-out applies to
// each read, and both silence and an error give false.
bool ScriptedConnection::peer_closed() {
  while (true) {
    state_->buffer.clear();
    long n = fill(*state_, timeout);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

std::expected<void, std::string> ScriptedConnection::start_tls() {
  if (state_->ctx == nullptr) return std::unexpected(std::string("no certificate configured"));
  state_->ssl = SSL_new(state_->ctx);
  SSL_set_fd(state_->ssl, state_->fd);
  // After a failed handshake ssl stays set, and State's destructor frees it.
  if (SSL_accept(state_->ssl) != 1) return std::unexpected(ssl_errors());
  return {};
}

ScriptedServerOptions tls_server_options(const TestCa& ca, bool implicit_tls) {
  ScriptedServerOptions options;
  options.certificate = ca;
  options.implicit_tls = implicit_tls;
  return options;
}

std::expected<std::unique_ptr<ScriptedServer>, std::string> ScriptedServer::start(
    ScriptedHandler handler, ScriptedServerOptions options) {
  std::unique_ptr<ScriptedServer> server(new ScriptedServer());
  server->handler_ = std::move(handler);
  server->options_ = std::move(options);
  if (server->options_.certificate) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    const TestCa& ca = *server->options_.certificate;
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, ca.server_cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, ca.server_key.c_str(), SSL_FILETYPE_PEM) != 1) {
      // The server does not hold the context yet, so it is freed by hand here; from the assignment
      // below on, its destructor does that on every early return.
      if (ctx != nullptr) SSL_CTX_free(ctx);
      return std::unexpected(fmt::format("scripted server TLS: {}", ssl_errors()));
    }
    server->tls_ctx_ = ctx;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket failed"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  ::inet_pton(AF_INET, server->host_.c_str(), &addr.sin_addr);
  socklen_t length = sizeof addr;
  // Port 0 lets the kernel choose a free port, and getsockname writes the chosen one back into
  // addr.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    ::close(fd);
    return std::unexpected(fmt::format("scripted server bind: {}", std::strerror(errno)));
  }
  server->listen_fd_ = fd;
  server->port_ = ntohs(addr.sin_port);
  // Started last, when every field the thread reads is set. The raw pointer stays valid because
  // moving the unique_ptr does not move the server, and the destructor joins the thread.
  server->thread_ = std::thread([raw = server.get()] { raw->run(); });
  return server;
}

void ScriptedServer::run() {
  auto end = std::chrono::steady_clock::now() + options_.lifetime;
  std::vector<std::thread> served;
  while (!stop_.load() && connections_.load() < options_.max_connections &&
         std::chrono::steady_clock::now() < end) {
    // The short wait lets the loop notice a stop or the end of its lifetime within about 50 ms
    // while no client comes.
    if (!wait_readable(listen_fd_, std::chrono::milliseconds(50))) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted on accept, so a connection whose TLS handshake fails still uses up one of
    // max_connections.
    connections_.fetch_add(1);
    auto state = std::make_unique<ScriptedConnection::State>();
    state->fd = fd;
    state->ctx = static_cast<SSL_CTX*>(tls_ctx_);
    auto serve = [this](std::unique_ptr<ScriptedConnection::State> accepted) {
      ScriptedConnection connection(std::move(accepted));
      if (options_.implicit_tls && !connection.start_tls()) return;
      handler_(connection);
    };
    if (options_.concurrent) {
      served.emplace_back(serve, std::move(state));
    } else {
      // Served on the accepting thread: the next client waits in the listen backlog until the
      // handler returns.
      serve(std::move(state));
    }
  }
  // The connection threads use this server's handler and options, so run() ends only after them,
  // and joining thread_ covers them as well.
  for (auto& thread : served) thread.join();
}

ScriptedServer::~ScriptedServer() {
  stop_.store(true);
  // Joined before the descriptor and context go, since the loop and its connections use both. This
  // waits for a handler that is still running.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (tls_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(tls_ctx_));
}

std::expected<std::unique_ptr<ScriptedServer>, std::string> start_authenticated_smtp_peer(
    const TestCa& ca, ScriptedHandler tail) {
  // The replies go out whatever the client says: its greeting and AUTH lines are read but not
  // checked, and failures are ignored. The client must send its credentials on the AUTH line
  // itself, as no 334 prompt is given. `tail` takes over after the 235.
  return ScriptedServer::start(
      [tail = std::move(tail)](ScriptedConnection& c) {
        (void)c.send("220 scripted ESMTP\r\n");
        (void)c.read_line();
        (void)c.send("250-scripted\r\n250 AUTH PLAIN\r\n");
        (void)c.read_line();
        (void)c.send("235 ok\r\n");
        tail(c);
      },
      tls_server_options(ca));
}

}  // namespace kiv::testing
