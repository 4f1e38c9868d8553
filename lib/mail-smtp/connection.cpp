/*
 * Opens a logged-in SMTP session for an account and sends one message over it. smtp_connect builds
 * the session in layers: a byte stream, TLS around it at once if the account says so, then the
 * client's greeting, STARTTLS where chosen, and authentication. smtp_send prepares the message
 * before it connects, runs the transaction under a deadline of its own, and turns a failure into a
 * mail error.
 */
#include "mail-smtp/connection.h"

#include "mail-smtp/address.h"
#include "mail-smtp/message_data.h"

namespace kiv::smtp {
namespace {

constexpr Mechanism kPasswordMechanisms[] = {Mechanism::plain, Mechanism::login};
constexpr Mechanism kOAuthMechanisms[] = {Mechanism::xoauth2};

std::span<const Mechanism> mechanisms_for(AuthMethod method) {
  if (method == AuthMethod::oAuth2) return kOAuthMechanisms;
  return kPasswordMechanisms;
}

}  // namespace

// Port and TLS mode count as a pair: 465 with startTls fails although each value is accepted in
// the other pairing.
bool gmail_direct_route_valid(const AccountConfig& a) {
  return a.authMethod == AuthMethod::gmailAppPassword && a.smtpHost == kGmailSmtpHost &&
         ((a.smtpPort == 587 && a.smtpTls == TlsMode::startTls) ||
          (a.smtpPort == 465 && a.smtpTls == TlsMode::ssl));
}

MailError connect_failure(const SmtpClientError& error) {
  if (error.kind == SmtpClientError::Kind::timeout) {
    return MailError::network("SMTP connection timeout");
  }
  return mail::classify_smtp_error(error.display());
}

// The order of the tests matters. A local refusal passes its detail on unchanged and a 4xx or 5xx
// reply is classified; what remains, such as a timeout or a closed connection, becomes
// kSmtpSendUncertain, whichever step of the transaction it struck.
MailError transaction_failure(const SmtpClientError& error) {
  if (error.refused_locally) return MailError::protocol(error.detail);
  if (error.is_reply()) return mail::classify_smtp_error(error.display());
  return MailError::protocol(std::string(mail::kSmtpSendUncertain));
}

std::expected<SmtpSession, MailError> smtp_connect(const AccountConfig& account,
                                                   std::string_view login, std::string_view secret,
                                                   SmtpNetwork& network, Deadline deadline) {
  auto proxy = network.current_proxy(account.useProxy);
  if (!proxy) return std::unexpected(proxy.error());
  const bool gmail_direct = account.smtpRoute == SmtpRoute::gmailDirect;
  if (gmail_direct && !gmail_direct_route_valid(account)) {
    return std::unexpected(MailError::invalid_argument("Invalid Gmail SMTP direct route"));
  }

  std::unique_ptr<ByteStream> stream;
  // With a proxy set, a direct Gmail account goes through the tunnel like the others, still bound
  // by the route check above.
  if (gmail_direct && !*proxy) {
    auto direct = network.connect_gmail_direct(account.smtpPort);
    if (!direct) return std::unexpected(direct.error());
    stream = std::move(*direct);
  } else {
    auto tcp = network.open_tunnel(*proxy, account.smtpHost, account.smtpPort);
    if (!tcp) return std::unexpected(MailError::network("SMTP connection: " + tcp.error()));
    stream = std::move(*tcp);
  }
  // Neither way of connecting takes the deadline, so the time it used is checked here before TLS
  // or the greeting begins.
  if (Clock::now() >= deadline)
    return std::unexpected(MailError::network("SMTP connection timeout"));

  if (account.smtpTls == TlsMode::ssl) {
    auto tls = network.start_tls(std::move(stream), account.smtpHost, deadline);
    if (!tls) return std::unexpected(MailError::tls("SMTP TLS: " + tls.error()));
    stream = std::move(*tls);
  }
  auto client = std::make_unique<SmtpClient>(std::move(stream));
  if (auto ok = client->open(deadline); !ok) return std::unexpected(connect_failure(ok.error()));
  if (account.smtpTls == TlsMode::startTls) {
    // The upgrade holds its own copy of the host but only a reference to the network, so it must
    // not outlive the network.
    const std::string host = account.smtpHost;
    TlsUpgrade upgrade = [&network, host](std::unique_ptr<ByteStream> plain, Deadline d) {
      return network.start_tls(std::move(plain), host, d);
    };
    if (auto ok = client->starttls(upgrade, deadline); !ok) {
      return std::unexpected(connect_failure(ok.error()));
    }
  }
  const Credentials credentials{std::string(login), std::string(secret)};
  if (auto ok = client->authenticate(mechanisms_for(account.authMethod), credentials, deadline);
      !ok) {
    return std::unexpected(connect_failure(ok.error()));
  }
  return SmtpSession{std::move(client)};
}

std::expected<void, MailError> smtp_send(const OutgoingMessage& message, SmtpNetwork& network,
                                         const SendLimits& limits) {
  // The envelope comes from the raw message, not from the copy without Bcc. Both are made first,
  // so a message refused here opens no connection.
  auto envelope = assemble_outgoing_message(message.raw);
  if (!envelope) return std::unexpected(envelope.error());
  auto copy = transmitted_copy(message.raw);
  if (!copy) return std::unexpected(copy.error());
  auto session = smtp_connect(message.account, message.account.email, message.secret, network,
                              Clock::now() + limits.connect);
  if (!session) return std::unexpected(session.error());
  SmtpClient& client = *session->client;
  auto sent = client.send_mail(envelope->reverse_path, envelope->recipients, *copy,
                               Clock::now() + limits.transaction);
  // QUIT goes out whether or not the send worked, and its outcome does not touch the result in
  // sent.
  client.quit(Clock::now() + limits.quit);
  if (!sent) return std::unexpected(transaction_failure(sent.error()));
  return {};
}

}  // namespace kiv::smtp
