// A scripted TCP server on 127.0.0.1 for what real servers will not do
// (bytes injected after STARTTLS, a stall mid-response, absurd literals, a
// proxy that answers oddly). Each accepted connection runs the handler on
// the server's thread, one connection at a time unless the options say
// `concurrent`; every read is bounded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tests/support/servers/test_ca.h"

namespace kiv::testing {

class ScriptedConnection {
 public:
  ~ScriptedConnection();
  std::expected<void, std::string> send(std::string_view bytes);
  // One line without its CRLF; an error when the peer closes or `timeout` passes.
  std::expected<std::string, std::string> read_line();
  // Up to `count` bytes that arrive within the read limit.
  std::expected<std::string, std::string> read_some(size_t count = 4096);
  // Server side of a TLS handshake with the fixture's certificate.
  std::expected<void, std::string> start_tls();
  // True when the peer closed (read returns end of stream within the limit).
  bool peer_closed();
  std::chrono::milliseconds timeout{5000};

  struct State;
  explicit ScriptedConnection(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

using ScriptedHandler = std::function<void(ScriptedConnection&)>;

struct ScriptedServerOptions {
  std::optional<TestCa> certificate;  // needed for TLS
  bool implicit_tls = false;          // handshake before the handler runs
  int max_connections = 16;
  // Each connection's handler on a thread of its own, for a client that
  // keeps several connections open at once (a session pool and an IDLE
  // session); the server joins them when it ends.
  bool concurrent = false;
  std::chrono::seconds lifetime{120};
};

// A server that presents `ca`'s leaf certificate: TLS from the first byte
// when `implicit_tls`, else once the handler calls start_tls().
ScriptedServerOptions tls_server_options(const TestCa& ca, bool implicit_tls = true);

class ScriptedServer {
 public:
  static std::expected<std::unique_ptr<ScriptedServer>, std::string> start(
      ScriptedHandler handler, ScriptedServerOptions options = {});
  ~ScriptedServer();

  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  ScriptedServer() = default;
  void run();

  ScriptedHandler handler_;
  ScriptedServerOptions options_;
  std::string host_ = "127.0.0.1";
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  void* tls_ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// An SMTP peer over implicit TLS with `ca`'s certificate: it greets,
// answers EHLO (AUTH PLAIN) and accepts the AUTH, then `tail` scripts the
// rest of each connection.
std::expected<std::unique_ptr<ScriptedServer>, std::string> start_authenticated_smtp_peer(
    const TestCa& ca, ScriptedHandler tail);

}  // namespace kiv::testing
