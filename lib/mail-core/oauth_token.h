// The OAuth 2.0 token endpoint client: one form POST over a fresh TLS
// connection to port 443 (directly or through the mail proxy), written and
// read as raw HTTP/1.1 with fixed limits, and the reading of the answer
// into tokens. Nothing is reused or retried; redirects are never followed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mail-core/mail_error.h"
#include "platform/byte_stream.h"
#include "platform/tcp_stream.h"
#include "platform/tls_stream.h"

namespace kiv::mail {

inline constexpr std::size_t kTokenLineLimit = 16'384;     // one line with its CR LF
inline constexpr std::size_t kTokenHeaderLimit = 65'536;   // status and header lines
inline constexpr std::size_t kTokenTrailerLimit = 65'536;  // chunk trailers
inline constexpr std::size_t kTokenBodyLimit = 1'048'576;
inline constexpr std::uint16_t kTokenPort = 443;
inline constexpr std::chrono::milliseconds kTokenIoTimeout{15'000};

inline constexpr std::string_view kTokenUrlRefused = "token url must be https";
inline constexpr std::string_view kTokenLineTooLarge = "token HTTP line too large";
inline constexpr std::string_view kTokenHeaderEncoding = "token HTTP header encoding invalid";
inline constexpr std::string_view kTokenFramingInvalid = "token HTTP framing invalid";
inline constexpr std::string_view kTokenUnexpectedStatus = "token endpoint unexpected HTTP status";
inline constexpr std::string_view kTokenUnavailable = "token endpoint unavailable";
inline constexpr std::string_view kTokenNotUtf8 = "token response is not UTF-8 JSON";
inline constexpr std::string_view kNoAccessToken = "no access_token";

struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::uint64_t expires_in = 3600;  // seconds
  std::string token_type = "Bearer";
  std::optional<std::string> id_token;

  bool operator==(const TokenResponse&) const = default;
};

// Posts a form body (every value already percent-encoded) to a token URL
// and gives the answer's body. Blocks: callers run it on the blocking pool.
class OAuthTokenTransport {
 public:
  virtual ~OAuthTokenTransport() = default;
  virtual std::expected<std::string, MailError> request_oauth_token(
      std::string_view token_url, std::string_view form_body) const = 0;
};

// Opens the TCP stream to the endpoint's host and port, through the proxy
// when one is given.
using TokenConnector = std::function<std::expected<platform::TcpStream, platform::IoError>(
    const std::optional<platform::ProxyEndpoint>& proxy, std::string_view host,
    std::uint16_t port)>;

struct TokenTransportOptions {
  TokenConnector connect;                  // empty: platform::open_proxy_tunnel
  std::optional<platform::TlsConfig> tls;  // empty: the system's trust anchors
  std::chrono::milliseconds io_timeout = kTokenIoTimeout;
};

class HttpsTokenTransport final : public OAuthTokenTransport {
 public:
  // `use_proxy`: the account's or sign-in's proxy choice. The options exist
  // for tests, which reach a loopback endpoint that trusts their CA.
  explicit HttpsTokenTransport(bool use_proxy, TokenTransportOptions options = {});

  // The body of a 2xx or 4xx answer (and of a 5xx answer that carries an
  // "error" member); status and framing faults are network errors.
  std::expected<std::string, MailError> request_oauth_token(
      std::string_view token_url, std::string_view form_body) const override;

  bool use_proxy() const { return use_proxy_; }

 private:
  bool use_proxy_;
  TokenTransportOptions options_;
};

// A network layer's text as a token error carries it: lower-cased, with
// the step as a prefix.
std::string token_network_text(std::string_view prefix, const std::string& text);

// One line without its CR LF (only CR LF ends one), at most kTokenLineLimit
// bytes with it, UTF-8.
std::expected<std::string, MailError> read_token_http_line(platform::ByteStream& stream);

// Status line, headers, then the body by chunks, by Content-Length or up
// to the close; the body as UTF-8 text.
std::expected<std::string, MailError> read_token_http_response(platform::ByteStream& stream);

// The endpoint's JSON answer: its "error" member first, then the tokens
// with their defaults (3600 seconds, "Bearer"). Every failure is of kind
// authentication.
std::expected<TokenResponse, MailError> parse_token_response(std::string_view body);

}  // namespace kiv::mail
