// The token endpoint's request: over the configured proxy and TLS to port
// 443, read back with the same reader as any token answer.
#include <fmt/format.h>

#include "mail-core/network_proxy.h"
#include "mail-core/oauth_token.h"

namespace kiv::mail {

// Only the choice is kept, not the proxy itself. Each request looks the proxy up again, so a later
// set_network_proxy takes effect on the next request.
HttpsTokenTransport::HttpsTokenTransport(bool use_proxy, TokenTransportOptions options)
    : use_proxy_(use_proxy), options_(std::move(options)) {}

std::expected<std::string, MailError> HttpsTokenTransport::request_oauth_token(
    std::string_view token_url, std::string_view form_body) const {
  constexpr std::string_view kScheme = "https://";
  if (token_url.size() < 8 || !token_url.starts_with(kScheme)) {
    return std::unexpected(MailError::invalid_argument(std::string(kTokenUrlRefused)));
  }
  const std::string_view rest = token_url.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  // A slash must follow the host. After the scheme, "host:8443/token" gives the host "host" and
  // the path "token", without its slash.
  if (slash == std::string_view::npos) {
    return std::unexpected(MailError::invalid_argument(std::string(kTokenUrlRefused)));
  }
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = rest.substr(slash + 1);
  // A port in the URL is not followed: token endpoints answer on 443.
  const std::string host(authority.substr(0, authority.find(':')));

  // When the proxy is wanted but none is set, the request fails here instead of going out
  // directly.
  auto snapshot = current_network_proxy(use_proxy_);
  if (!snapshot) return std::unexpected(snapshot.error());
  std::optional<platform::ProxyEndpoint> proxy;
  if (snapshot->proxy) proxy = snapshot->proxy->endpoint();

  auto tcp = options_.connect ? options_.connect(proxy, host, kTokenPort)
                              : platform::open_proxy_tunnel(proxy, host, kTokenPort);
  if (!tcp)
    return std::unexpected(
        MailError::network(token_network_text("token endpoint: ", tcp.error().text)));
  // Must come before the handshake, which takes over the TCP stream; set here, the limits cover
  // the handshake as well.
  if (auto limits =
          platform::set_socket_timeouts(tcp->socket(), options_.io_timeout, options_.io_timeout);
      !limits) {
    return std::unexpected(MailError::network(token_network_text("", limits.error().text)));
  }
  // Both branches need one type, so the given settings are wrapped as a successful result. The
  // system's anchors are loaded only when no settings were given.
  auto config = options_.tls ? std::expected<platform::TlsConfig, platform::TlsError>(*options_.tls)
                             : platform::TlsConfig::system();
  if (!config) return std::unexpected(MailError::tls(token_network_text("", config.error().text)));
  // The name passed is the endpoint's even when a proxy is in use, so TLS runs through the tunnel
  // to the endpoint.
  auto tls = platform::TlsStream::handshake(*config, std::move(*tcp), host);
  if (!tls)
    return std::unexpected(MailError::tls(token_network_text("token tls: ", tls.error().text)));

  // The format puts back the slash cut from the path. "Connection: close" asks the server to close
  // after answering, which is what ends a body sent with neither a length nor chunks.
  const std::string request = fmt::format(
      "POST /{} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      path, host, form_body.size(), form_body);
  if (auto written = tls->write_all(request); !written) {
    return std::unexpected(MailError::network(token_network_text("", written.error().text)));
  }
  return read_token_http_response(*tls);
}

}  // namespace kiv::mail
