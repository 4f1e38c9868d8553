/*
 * Opens the byte streams an SMTP session runs on and upgrades them to TLS. A connection comes from
 * open_tunnel(), with or without a proxy, or from connect_gmail_direct(), which looks up addresses
 * and tries them in turn. Both wrap a TcpStream in a NetStream, and start_tls() relies on that
 * layering to get the socket back. The options given at construction supply the trust anchors, the
 * time limits and the connector.
 */
#include "mail-smtp/system_network.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "mail-core/network_proxy.h"
#include "mail-smtp/net_stream.h"

namespace kiv::smtp {
namespace {

std::expected<platform::TcpStream, platform::IoError> plain_connect(std::uint32_t address,
                                                                    std::uint16_t port,
                                                                    Deadline deadline) {
  platform::SocketAddress a;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(address);
  // Copied as bytes into the generic storage; the length is that of the IPv4 structure alone.
  std::memcpy(&a.storage, &in, sizeof in);
  a.length = sizeof in;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return platform::connect_addresses(std::span(&a, 1), deadline, left);
}

}  // namespace

SystemSmtpNetwork::SystemSmtpNetwork(SystemNetworkOptions options) : options_(std::move(options)) {
  // Filled in once here, because calling an empty std::function throws.
  if (!options_.connect_address) options_.connect_address = plain_connect;
}

std::expected<std::optional<ProxyEndpoint>, MailError> SystemSmtpNetwork::current_proxy(
    bool use_proxy) {
  auto snapshot = mail::current_network_proxy(use_proxy);
  if (!snapshot) return std::unexpected(snapshot.error());
  // No proxy is a success with an empty value, distinct from a setting that could not be read.
  if (!snapshot->proxy) return std::nullopt;
  return snapshot->proxy->endpoint();
}

std::expected<std::unique_ptr<ByteStream>, std::string> SystemSmtpNetwork::open_tunnel(
    const std::optional<ProxyEndpoint>& proxy, std::string_view host, std::uint16_t port) {
  auto tcp = platform::open_proxy_tunnel(proxy, host, port);
  if (!tcp) return std::unexpected(tcp.error().text);
  return std::make_unique<NetStream>(std::make_unique<platform::TcpStream>(std::move(*tcp)));
}

std::expected<std::unique_ptr<ByteStream>, MailError> SystemSmtpNetwork::connect_gmail_direct(
    std::uint16_t port) {
  auto addresses = lookup_gmail_smtp(options_.gmail);
  if (!addresses) return std::unexpected(addresses.error());
  auto tcp = connect_gmail_addresses(*addresses, port, options_.gmail, options_.connect_address);
  if (!tcp) return std::unexpected(tcp.error());
  return std::make_unique<NetStream>(std::make_unique<platform::TcpStream>(std::move(*tcp)));
}

std::expected<std::unique_ptr<ByteStream>, std::string> SystemSmtpNetwork::start_tls(
    std::unique_ptr<ByteStream> plain, std::string_view server_name, Deadline deadline) {
  // Unwraps both layers. A stream that already carries TLS has no TcpStream inside and is refused
  // below. This method owns `plain`, so on every failure the connection is dropped with it.
  auto* net = dynamic_cast<NetStream*>(plain.get());
  auto* tcp = net ? dynamic_cast<platform::TcpStream*>(&net->inner()) : nullptr;
  if (!tcp) return std::unexpected(std::string("TLS needs a TCP stream"));
  auto config = options_.ca_file ? platform::TlsConfig::with_trust_anchors(*options_.ca_file)
                                 : platform::TlsConfig::system();
  if (!config) return std::unexpected(config.error().text);
  // The handshake is bounded by the socket's limits: the time left.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // The cast rounds towards zero, so 0.4 ms left counts as timed out. Zero must not go on as a
  // socket limit, since POSIX sockets take it as no limit.
  if (left.count() <= 0) return std::unexpected(std::string("TLS handshake timed out"));
  if (auto ok = platform::set_socket_timeouts(tcp->socket(), left, left); !ok) {
    return std::unexpected(ok.error().text);
  }
  // The connection moves into the TLS stream; `tcp` must not be used after this.
  auto tls = platform::TlsStream::handshake(*config, std::move(*tcp), server_name);
  if (!tls) return std::unexpected(tls.error().text);
  return std::make_unique<NetStream>(std::make_unique<platform::TlsStream>(std::move(*tls)));
}

std::expected<platform::TcpStream, MailError> connect_gmail_addresses(
    const std::vector<std::uint32_t>& addresses, std::uint16_t port,
    const GmailDirectOptions& limits, const AddressConnector& connect) {
  const Deadline total = Clock::now() + limits.total_limit;
  for (std::uint32_t address : addresses) {
    // With 5 s per attempt and 12 s in total, two silent addresses use 10 s and the third gets
    // only 2 s.
    const Deadline attempt = std::min(total, Clock::now() + limits.attempt_limit);
    auto tcp = connect(address, port, attempt);
    if (tcp) return std::move(*tcp);
    if (Clock::now() >= total) break;
  }
  // Tells running out of time from every address failing early. With time left, an empty address
  // list also ends in the second error.
  if (Clock::now() >= total) {
    return std::unexpected(MailError::network(std::string(kGmailDirectTimeout)));
  }
  return std::unexpected(MailError::network(std::string(kGmailDirectFailed)));
}

}  // namespace kiv::smtp
