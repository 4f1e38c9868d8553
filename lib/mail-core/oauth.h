// OAuth 2.0 with PKCE for mail providers: each provider's fixed endpoints
// and scopes, the percent-encoding that authorization URLs and token form
// bodies share, and the authorization URL itself.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail-core/account_config.h"
#include "mail-core/mail_error.h"

namespace kiv::mail {

inline constexpr std::string_view kGmailAuthUrl = "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr std::string_view kGmailTokenUrl = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kGmailMailScope = "https://mail.google.com/";

struct OAuthProviderSettings {
  std::string name;
  std::string auth_url;
  std::string token_url;
  std::string client_id;
  std::optional<std::string> client_secret;  // none for public clients: PKCE stands in
  std::vector<std::string> scopes;
};

// One sign-in's PKCE values (made by the sign-in, sent here and to the
// token endpoint).
struct PkcePair {
  std::string verifier;
  std::string challenge;
  std::string method;
};

// Google's installed-application endpoints; the mail scope, "email",
// "openid"; no client secret.
OAuthProviderSettings gmail_oauth_provider(std::string_view client_id);

// The settings of an account's provider. Only Gmail has a token endpoint
// here; any other provider is the authentication error "no token endpoint
// for oauth provider <name>", before any network use.
std::expected<OAuthProviderSettings, MailError> oauth_provider_settings(OAuthProvider provider,
                                                                        std::string_view client_id);

// Unreserved bytes (A-Z a-z 0-9 - . _ ~) as they are, every other byte of
// the UTF-8 text as "%XX" with upper-case digits (a space is "%20").
std::string percent_encode(std::string_view text);

// auth_url "?response_type=code&client_id=…&redirect_uri=…&scope=…&state=…
// &code_challenge=…&code_challenge_method=S256&access_type=offline
// &prompt=consent", every value percent-encoded but the method.
std::string build_authorization_url(const OAuthProviderSettings& settings, const PkcePair& pkce,
                                    std::string_view state, std::string_view redirect_uri);

}  // namespace kiv::mail
