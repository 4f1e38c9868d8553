// What the send path reads of a mail account: identity, the outgoing
// server with its TLS mode and route, proxy use and the sign-in method.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kiv::smtp {

enum class TlsMode : std::uint8_t { ssl, start_tls };
enum class SmtpRoute : std::uint8_t { system, gmail_direct };
enum class AuthMethod : std::uint8_t { password, oauth2, gmail_app_password };
enum class OAuthProvider : std::uint8_t { gmail, microsoft };

struct SmtpAccount {
  std::string id;
  std::string display_name;
  std::string email;  // also the SMTP login
  std::string smtp_host;
  std::uint16_t smtp_port = 0;
  TlsMode smtp_tls = TlsMode::ssl;
  SmtpRoute smtp_route = SmtpRoute::system;
  bool use_proxy = false;
  AuthMethod auth_method = AuthMethod::password;
  std::optional<OAuthProvider> oauth_provider;  // present for OAuth accounts
};

// Gmail's SMTP host, the only host the direct Gmail route serves.
inline constexpr std::string_view kGmailSmtpHost = "smtp.gmail.com";

}  // namespace kiv::smtp
