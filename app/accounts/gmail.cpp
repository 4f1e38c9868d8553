/*
 * Turns an account's proxy choice into a Gmail API client, and decides which accounts are refused
 * as Gmail ones before other mail work starts.
 */
#include "app/accounts/gmail.h"

#include "mail-core/gmail_rules.h"
#include "mail-core/network_proxy.h"

namespace kiv::app {

std::expected<smtp::GmailApiClient, mail::MailError> build_gmail_api_client(
    bool use_proxy, const smtp::GmailApiOptions& options) {
  auto snapshot = mail::current_network_proxy(use_proxy);
  // A failed proxy lookup ends here, so it never degrades into a direct connection.
  if (!snapshot) return std::unexpected(snapshot.error());
  std::optional<platform::ProxyEndpoint> proxy;
  if (snapshot->proxy) proxy = snapshot->proxy->endpoint();
  return smtp::build_gmail_api_client(proxy, options);
}

std::expected<void, mail::MailError> ensure_gmail_supported(const mail::AccountConfig& account) {
  const auto refused =
      std::unexpected(mail::MailError::auth(std::string(mail::kGmailNotSupported)));
  // App-password accounts are decided by this check alone; the route and look-alike tests below
  // never see them.
  if (account.authMethod == mail::AuthMethod::gmailAppPassword) {
    if (mail::is_valid_gmail_app_password_config(account)) return {};
    return refused;
  }
  if (account.smtpRoute == mail::SmtpRoute::gmailDirect) return refused;
  if (mail::is_unsupported_gmail_account(account)) return refused;
  return {};
}

}  // namespace kiv::app
