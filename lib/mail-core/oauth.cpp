/*
 * Supplies the settings for a Gmail sign-in and builds the URL that starts it.
 * oauth_provider_settings picks the settings by provider, and build_authorization_url joins them
 * with the sign-in's challenge, state and redirect URI. The functions store nothing and send
 * nothing.
 */
#include "mail-core/oauth.h"

#include <fmt/format.h>

namespace kiv::mail {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

OAuthProviderSettings gmail_oauth_provider(std::string_view client_id) {
  return {
      .name = "gmail",
      .auth_url = std::string(kGmailAuthUrl),
      .token_url = std::string(kGmailTokenUrl),
      .client_id = std::string(client_id),
      .client_secret = std::nullopt,
      .scopes = {std::string(kGmailMailScope), "email", "openid"},
  };
}

std::expected<OAuthProviderSettings, MailError> oauth_provider_settings(
    OAuthProvider provider, std::string_view client_id) {
  if (provider == OAuthProvider::gmail) return gmail_oauth_provider(client_id);
  return std::unexpected(MailError::auth(
      fmt::format("no token endpoint for oauth provider {}", oauth_provider_name(provider))));
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Without the unsigned type, a byte from 0x80 up could shift to a negative index into kHex.
    // The two bytes of "é", C3 and A9, become "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string build_authorization_url(const OAuthProviderSettings& settings, const PkcePair& pkce,
                                    std::string_view state, std::string_view redirect_uri) {
  std::string scopes;
  // Scopes are joined by single spaces and encoded as one value, so "email" and "openid" end as
  // "email%20openid".
  for (const std::string& scope : settings.scopes) {
    if (!scopes.empty()) scopes.push_back(' ');
    scopes += scope;
  }
  // Only the challenge goes into the URL, not the verifier. auth_url is copied unencoded and
  // followed by "?", so it must not bring a query of its own.
  return fmt::format(
      "{}?response_type=code&client_id={}&redirect_uri={}&scope={}&state={}&code_challenge={}"
      "&code_challenge_method={}&access_type=offline&prompt=consent",
      settings.auth_url, percent_encode(settings.client_id), percent_encode(redirect_uri),
      percent_encode(scopes), percent_encode(state), percent_encode(pkce.challenge), pkce.method);
}

}  // namespace kiv::mail
