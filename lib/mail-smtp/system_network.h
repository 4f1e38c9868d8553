// The SMTP session's network on this machine: TCP directly or through the
// process-wide CONNECT proxy (the one IMAP uses), OpenSSL TLS verified
// against the system roots (or a CA a test names), and the direct Gmail
// route.
#pragma once

#include <functional>
#include <optional>

#include "mail-smtp/connection.h"
#include "mail-smtp/gmail_dns.h"
#include "platform/tls_stream.h"

namespace kiv::smtp {

// One TCP connect to an address (host order) and port within a deadline.
using AddressConnector = std::function<std::expected<platform::TcpStream, platform::IoError>(
    std::uint32_t address, std::uint16_t port, Deadline deadline)>;

struct SystemNetworkOptions {
  std::optional<std::filesystem::path> ca_file;  // tests: trust only this CA
  GmailDirectOptions gmail;
  AddressConnector connect_address;  // empty: a plain TCP connect
};

class SystemSmtpNetwork final : public SmtpNetwork {
 public:
  explicit SystemSmtpNetwork(SystemNetworkOptions options);

  // The stored proxy setting in force (`mail::current_network_proxy`), read
  // afresh for every session.
  std::expected<std::optional<ProxyEndpoint>, MailError> current_proxy(bool use_proxy) override;
  std::expected<std::unique_ptr<ByteStream>, std::string> open_tunnel(
      const std::optional<ProxyEndpoint>& proxy, std::string_view host,
      std::uint16_t port) override;
  std::expected<std::unique_ptr<ByteStream>, MailError> connect_gmail_direct(
      std::uint16_t port) override;
  std::expected<std::unique_ptr<ByteStream>, std::string> start_tls(
      std::unique_ptr<ByteStream> plain, std::string_view server_name, Deadline deadline) override;

 private:
  SystemNetworkOptions options_;
};

// The attempts of the direct route over the resolved addresses: in order,
// one at a time, each within the per-attempt limit, all within the total.
std::expected<platform::TcpStream, MailError> connect_gmail_addresses(
    const std::vector<std::uint32_t>& addresses, std::uint16_t port,
    const GmailDirectOptions& limits, const AddressConnector& connect);

}  // namespace kiv::smtp
