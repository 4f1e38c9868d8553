// Opening an authenticated SMTP session for an account, and sending one
// message on it. The route (direct, through the CONNECT proxy, or the
// direct Gmail route), TLS from the first byte or STARTTLS, and the
// mechanism list follow the account; failures become mail errors, and a
// send whose outcome cannot be known is reported as such, never retried.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mail-core/mail_error.h"
#include "mail-smtp/account.h"
#include "mail-smtp/client.h"
#include "mail-smtp/outgoing_message.h"
#include "mail-smtp/transport.h"
#include "platform/tcp_stream.h"

namespace kiv::smtp {

using mail::MailError;

using platform::ProxyEndpoint;

// What a session needs of the network. All calls block; the send path runs
// on the blocking pool.
class SmtpNetwork {
 public:
  virtual ~SmtpNetwork() = default;
  // None without `use_proxy`; `MailProxyNotConfigured` when it is asked
  // for and none is set.
  virtual std::expected<std::optional<ProxyEndpoint>, MailError> current_proxy(bool use_proxy) = 0;
  // TCP to host:port, directly or through the proxy's CONNECT tunnel; the
  // error is the connect layer's text.
  virtual std::expected<std::unique_ptr<ByteStream>, std::string> open_tunnel(
      const std::optional<ProxyEndpoint>& proxy, std::string_view host, std::uint16_t port) = 0;
  // The direct Gmail route's TCP stream.
  virtual std::expected<std::unique_ptr<ByteStream>, MailError> connect_gmail_direct(
      std::uint16_t port) = 0;
  // TLS over `plain` for `server_name`, chain and name always verified.
  virtual std::expected<std::unique_ptr<ByteStream>, std::string> start_tls(
      std::unique_ptr<ByteStream> plain, std::string_view server_name, Deadline deadline) = 0;
};

struct SmtpSession {
  std::unique_ptr<SmtpClient> client;
};

struct SendLimits {
  Clock::duration connect = std::chrono::seconds(30);
  Clock::duration transaction = std::chrono::seconds(60);
  Clock::duration quit = std::chrono::seconds(2);
};

// Whether a gmailDirect account may take that route: app password,
// Gmail's host byte for byte, 587 with STARTTLS or 465 with TLS.
bool gmail_direct_route_valid(const AccountConfig& account);

std::expected<SmtpSession, MailError> smtp_connect(const AccountConfig& account,
                                                   std::string_view login, std::string_view secret,
                                                   SmtpNetwork& network, Deadline deadline);

// A failure of the client while connecting, as a mail error.
MailError connect_failure(const SmtpClientError& error);
// A failure of the client during the transaction: reply errors are
// definite, local refusals too (nothing was sent), anything else may have
// left the message with the server.
MailError transaction_failure(const SmtpClientError& error);

// The SMTP route of a send: envelope, Bcc-free copy, session, transaction.
std::expected<void, MailError> smtp_send(const OutgoingMessage& message, SmtpNetwork& network,
                                         const SendLimits& limits = {});

}  // namespace kiv::smtp
