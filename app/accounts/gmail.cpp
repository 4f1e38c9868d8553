#include "app/accounts/gmail.h"

#include "mail-core/network_proxy.h"

namespace kiv::app {

std::expected<smtp::GmailApiClient, mail::MailError> build_gmail_api_client(
    bool use_proxy, const smtp::GmailApiOptions& options) {
  auto snapshot = mail::current_network_proxy(use_proxy);
  if (!snapshot) return std::unexpected(snapshot.error());
  std::optional<platform::ProxyEndpoint> proxy;
  if (snapshot->proxy) proxy = snapshot->proxy->endpoint();
  return smtp::build_gmail_api_client(proxy, options);
}

}  // namespace kiv::app
