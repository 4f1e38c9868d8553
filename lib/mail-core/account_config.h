// One IMAP/SMTP mail account as the web UI and the back end exchange it,
// and its JSON form. It never holds a secret: passwords and tokens live in
// the credential store.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kiv::mail {

enum class TlsMode : std::uint8_t { ssl, startTls };
enum class SmtpRoute : std::uint8_t { system, gmailDirect };
enum class AuthMethod : std::uint8_t { password, oAuth2, gmailAppPassword };
enum class OAuthProvider : std::uint8_t { gmail, microsoft };

struct OAuthMeta {
  OAuthProvider provider = OAuthProvider::gmail;
  std::string clientId;
  std::vector<std::string> scopes;

  bool operator==(const OAuthMeta&) const = default;
};

struct AccountConfig {
  std::string id;
  std::string displayName;
  std::string email;
  std::string imapHost;
  std::uint16_t imapPort = 0;
  TlsMode imapTls = TlsMode::ssl;
  std::string smtpHost;
  std::uint16_t smtpPort = 0;
  TlsMode smtpTls = TlsMode::ssl;
  SmtpRoute smtpRoute = SmtpRoute::system;
  bool useProxy = false;
  AuthMethod authMethod = AuthMethod::password;
  std::optional<OAuthMeta> oauth;
  std::uint8_t colorIndex = 0;
  std::optional<std::string> signature;
  bool disabled = false;

  bool operator==(const AccountConfig&) const = default;
};

// The enumeration texts of the JSON form ("ssl", "startTls", "system",
// "gmailDirect", "password", "oAuth2", "gmailAppPassword", "gmail",
// "microsoft").
std::string_view tls_mode_name(TlsMode mode);
std::string_view smtp_route_name(SmtpRoute route);
std::string_view auth_method_name(AuthMethod method);
std::string_view oauth_provider_name(OAuthProvider provider);

// All sixteen keys in field order; an absent `oauth` or `signature` is null.
json::Value account_config_to_json(const AccountConfig& account);
void write_account_config(std::string& out, const AccountConfig& account);

// The object form: required keys must be there, `smtpRoute` defaults to
// "system", `useProxy` to false, `oauth` and `signature` to absent (null
// too); unknown keys are ignored. The array form holds the sixteen values
// in field order; only positions 9 and 10 may be left off, so a shorter
// array always fails. Enumerations are a name or a one-key map to null.
AccountConfig read_account_fields(json::RecordReader& r);
std::expected<AccountConfig, json::JsonError> read_account_config(const json::Value& value);

}  // namespace kiv::mail
