/*
 * Routes a message to the Gmail API or to SMTP, and wraps that blocking choice in a coroutine that
 * runs it on the runtime's blocking pool.
 */
#include "mail-smtp/mail_sender.h"

namespace kiv::smtp {

bool uses_gmail_api(const AccountConfig& account) {
  return account.authMethod == AuthMethod::oAuth2 && account.oauth &&
         account.oauth->provider == OAuthProvider::gmail;
}

std::expected<void, MailError> send_blocking(const OutgoingMessage& message, SmtpNetwork& network,
                                             const GmailApiOptions& gmail) {
  if (!uses_gmail_api(message.account)) return smtp_send(message, network);
  auto proxy = network.current_proxy(message.account.useProxy);
  // A proxy lookup that fails ends the send; it is not taken as "no proxy", which would connect
  // directly.
  if (!proxy) return std::unexpected(proxy.error());
  auto client = build_gmail_api_client(*proxy, gmail);
  if (!client) return std::unexpected(client.error());
  return gmail_api_send(message, *client);
}

platform::Task<std::expected<void, MailError>> SmtpMailSender::send(
    const OutgoingMessage& message) {
  // Named before the await (g++ 12 coroutine temporaries).
  SmtpNetwork* network = &network_;
  const GmailApiOptions* gmail = &gmail_;
  const OutgoingMessage* msg = &message;
  // The job holds bare pointers, so the message, the network and this sender must stay alive until
  // the awaited job ends.
  auto job = [msg, network, gmail]() -> std::expected<void, MailError> {
    return send_blocking(*msg, *network, *gmail);
  };
  std::expected<void, MailError> result = co_await runtime_.blocking(std::move(job));
  co_return result;
}

}  // namespace kiv::smtp
