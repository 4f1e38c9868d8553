/*
 * Runs TLS over an already connected TCP socket with OpenSSL. A TlsConfig holds a shared SSL_CTX
 * with the verification rules and trust anchors; handshake() makes an SSL from it, binds the
 * expected server name, connects, and only then hands out a stream. Reads and writes go through
 * that SSL, and their failures are turned into IoError values. OpenSSL keeps its errors in a
 * per-thread queue, so the queue is cleared before each handshake, read or write and drained when
 * a failure is reported.
 */
#include "platform/tls_stream.h"

#include <arpa/inet.h>
#include <errno.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>
#include <csignal>
#include <mutex>

namespace kiv::platform {

struct TlsConfig::Context {
  SSL_CTX* ctx = nullptr;
  ~Context() {
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }
};

struct TlsStream::State {
  TcpStream tcp;
  SSL* ssl = nullptr;
  std::shared_ptr<TlsConfig::Context> context;  // outlives `ssl`

  explicit State(TcpStream t) : tcp(std::move(t)) {}
  // The SSL is freed in the destructor body, before the members go: it still refers to the socket,
  // which `tcp` owns, and to the context.
  ~State() {
    if (ssl != nullptr) SSL_free(ssl);
  }
};

namespace {

// OpenSSL's queued errors for this thread, joined; the queue is emptied.
std::string openssl_errors(std::string_view fallback) {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? std::string(fallback) : text;
}

bool is_ip_literal(std::string_view name) {
  std::string copy(name);
  in6_addr v6;
  in_addr v4;
  return inet_pton(AF_INET, copy.c_str(), &v4) == 1 || inet_pton(AF_INET6, copy.c_str(), &v6) == 1;
}

std::expected<std::shared_ptr<TlsConfig::Context>, TlsError> new_context() {
  // OpenSSL writes with write(2): a peer that closed must give EPIPE, not
  // end the process.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });
  auto context = std::make_shared<TlsConfig::Context>();
  context->ctx = SSL_CTX_new(TLS_client_method());
  if (context->ctx == nullptr)
    return std::unexpected(TlsError{openssl_errors("SSL_CTX_new failed")});
  SSL_CTX_set_min_proto_version(context->ctx, TLS1_2_VERSION);
  // With SSL_VERIFY_PEER a client aborts the handshake on a bad chain or name, so no stream exists
  // for an unverified server.
  SSL_CTX_set_verify(context->ctx, SSL_VERIFY_PEER, nullptr);
  // Mail servers often close without close_notify; the protocols above
  // frame their own data, so a bare close reads as the end of the stream.
  SSL_CTX_set_options(context->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Lets a blocking read carry on after records that hold no application data, such as session
  // tickets, instead of reporting WANT_READ.
  SSL_CTX_set_mode(context->ctx, SSL_MODE_AUTO_RETRY);
  return context;
}

// Must be called right after the failed operation, on the same thread, because SSL_get_error looks
// at the error queue and errno.
IoError tls_io_error(SSL* ssl, int rc) {
  int error = SSL_get_error(ssl, rc);
  switch (error) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      // An expired socket limit surfaces here; EAGAIN makes it look the same as on a plain socket.
      ERR_clear_error();
      return IoError::from_errno(EAGAIN);
    case SSL_ERROR_SYSCALL: {
      // Saved first, since the calls that follow may change errno.
      int saved = errno;
      std::string queued = openssl_errors("");
      if (!queued.empty()) return IoError{IoErrorKind::other, queued};
      if (saved != 0) return IoError::from_errno(saved);
      return IoError::eof();
    }
    default:
      return IoError{IoErrorKind::other, openssl_errors("tls failure")};
  }
}

}  // namespace

std::expected<TlsConfig, TlsError> TlsConfig::system() {
  static std::mutex mutex;
  static std::shared_ptr<Context> shared;
  std::lock_guard lock(mutex);
  // The lock covers the whole build, so concurrent first callers share one context. A failed build
  // is not stored, and the next call tries again.
  if (!shared) {
    auto context = new_context();
    if (!context) return std::unexpected(context.error());
    if (SSL_CTX_set_default_verify_paths((*context)->ctx) != 1) {
      return std::unexpected(TlsError{openssl_errors("cannot load the system trust anchors")});
    }
    shared = std::move(*context);
  }
  return TlsConfig(shared);
}

std::expected<TlsConfig, TlsError> TlsConfig::with_trust_anchors(
    const std::filesystem::path& ca_file) {
  auto context = new_context();
  if (!context) return std::unexpected(context.error());
  if (SSL_CTX_load_verify_locations((*context)->ctx, ca_file.c_str(), nullptr) != 1) {
    return std::unexpected(TlsError{openssl_errors("cannot load the trust anchors")});
  }
  return TlsConfig(std::move(*context));
}

TlsStream::TlsStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
TlsStream::TlsStream(TlsStream&&) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&&) noexcept = default;
TlsStream::~TlsStream() = default;

std::expected<TlsStream, TlsError> TlsStream::handshake(const TlsConfig& config, TcpStream tcp,
                                                        std::string_view server_name) {
  ERR_clear_error();
  // The state owns the socket from here on, so each early return below closes it and frees the
  // SSL.
  auto state = std::make_unique<State>(std::move(tcp));
  state->context = config.context_;
  state->ssl = SSL_new(state->context->ctx);
  if (state->ssl == nullptr) return std::unexpected(TlsError{openssl_errors("SSL_new failed")});
  if (SSL_set_fd(state->ssl, state->tcp.socket()) != 1) {
    return std::unexpected(TlsError{openssl_errors("SSL_set_fd failed")});
  }
  std::string name(server_name);
  if (is_ip_literal(name)) {
    // No SNI for an address; the certificate must name the address itself.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(state->ssl), name.c_str()) != 1) {
      return std::unexpected(TlsError{openssl_errors("invalid server address")});
    }
  } else {
    // The first call sends the name as SNI; the second makes verification compare it with the
    // certificate. SNI alone would check nothing.
    if (SSL_set_tlsext_host_name(state->ssl, name.c_str()) != 1 ||
        SSL_set1_host(state->ssl, name.c_str()) != 1) {
      return std::unexpected(TlsError{openssl_errors("invalid server name")});
    }
  }
  int rc = SSL_connect(state->ssl);
  if (rc != 1) {
    int error = SSL_get_error(state->ssl, rc);
    int saved = errno;
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      return std::unexpected(TlsError{"the handshake process was interrupted", true});
    }
    std::string why;
    if (error == SSL_ERROR_SYSCALL) {
      why = openssl_errors("");
      if (why.empty()) {
        why = saved != 0 ? IoError::from_errno(saved).text
                         : "handshake failed: the server closed the connection";
      }
      if (saved == EAGAIN || saved == EWOULDBLOCK) {
        return std::unexpected(TlsError{"the handshake process was interrupted", true});
      }
    } else {
      why = openssl_errors("handshake failed");
    }
    // Stays X509_V_OK when no certificate was examined, so a plaintext peer gets no certificate
    // note, while a name mismatch does.
    long verify = SSL_get_verify_result(state->ssl);
    if (verify != X509_V_OK) {
      why += fmt::format(" (certificate: {})", X509_verify_cert_error_string(verify));
    }
    // OpenSSL's text names the record it could not read ("wrong version
    // number" from a port that answers in plain text), not the step: say it
    // was the handshake, so the failure is told apart from a broken network.
    if (why.find("handshake") == std::string::npos) why += " (during the TLS handshake)";
    return std::unexpected(TlsError{why});
  }
  return TlsStream(std::move(state));
}

std::expected<std::size_t, IoError> TlsStream::read_some(std::span<char> buffer) {
  ERR_clear_error();
  size_t got = 0;
  int rc = SSL_read_ex(state_->ssl, buffer.data(), buffer.size(), &got);
  if (rc == 1) return got;
  // The peer sent close_notify: an orderly end, reported as 0 bytes and not as an error.
  if (SSL_get_error(state_->ssl, rc) == SSL_ERROR_ZERO_RETURN) return 0;
  IoError error = tls_io_error(state_->ssl, rc);
  // With unexpected EOF ignored, a bare close arrives as SSL_ERROR_SSL with
  // nothing queued, or as SYSCALL without errno: both are the end.
  if (error.kind == IoErrorKind::unexpected_eof) return 0;
  return std::unexpected(error);
}

std::expected<void, IoError> TlsStream::write_all(std::string_view bytes) {
  // Empty input succeeds without calling OpenSSL. After a failure the caller is not told how much
  // was sent.
  while (!bytes.empty()) {
    ERR_clear_error();
    size_t written = 0;
    int rc = SSL_write_ex(state_->ssl, bytes.data(), bytes.size(), &written);
    if (rc != 1) return std::unexpected(tls_io_error(state_->ssl, rc));
    bytes.remove_prefix(written);
  }
  return {};
}

std::expected<bool, IoError> TlsStream::wait_readable(std::chrono::milliseconds timeout) {
  // Asked first because one read from the socket can decrypt a whole record: after a 1-byte read
  // of a 19-byte record, 18 bytes wait here while the socket may be silent.
  if (SSL_pending(state_->ssl) > 0) return true;
  return wait_socket_readable(state_->tcp.socket(), timeout);
}

int TlsStream::socket() const { return state_->tcp.socket(); }

}  // namespace kiv::platform
