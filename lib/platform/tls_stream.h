// TLS client streams over a connected TCP stream (OpenSSL): the chain is
// verified against the trust anchors and the certificate must match the
// server name (a DNS name, also sent as SNI, or an IP literal); TLS 1.2 or
// newer. Used for implicit TLS and after STARTTLS.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/byte_stream.h"
#include "platform/tcp_stream.h"

namespace kiv::platform {

struct TlsError {
  std::string text;
  // The handshake stopped because the socket would block (its receive or
  // send limit ran out).
  bool would_block = false;
};

// The client configuration, shared by every stream made from it.
class TlsConfig {
 public:
  // The system's trust anchors. Built once per process.
  static std::expected<TlsConfig, TlsError> system();
  // Only the certificates in `ca_file` are trusted (tests pass their CA).
  static std::expected<TlsConfig, TlsError> with_trust_anchors(
      const std::filesystem::path& ca_file);

  struct Context;

 private:
  explicit TlsConfig(std::shared_ptr<Context> context) : context_(std::move(context)) {}
  std::shared_ptr<Context> context_;
  friend class TlsStream;
};

class TlsStream final : public ByteStream {
 public:
  // Runs the handshake on `tcp` (whose socket limits bound it). On failure
  // the TCP stream is closed.
  static std::expected<TlsStream, TlsError> handshake(const TlsConfig& config, TcpStream tcp,
                                                      std::string_view server_name);

  TlsStream(TlsStream&&) noexcept;
  TlsStream& operator=(TlsStream&&) noexcept;
  ~TlsStream() override;

  std::expected<std::size_t, IoError> read_some(std::span<char> buffer) override;
  std::expected<void, IoError> write_all(std::string_view bytes) override;
  // Decrypted bytes that OpenSSL already holds count as ready: the socket
  // alone would not show them.
  std::expected<bool, IoError> wait_readable(std::chrono::milliseconds timeout) override;
  int socket() const override;

  struct State;

 private:
  explicit TlsStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kiv::platform
