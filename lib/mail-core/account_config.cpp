/*
 * Turns a mail account into its JSON object and back. Writing goes through account_config_to_json,
 * where the name functions spell out each enumeration; reading goes through read_account_config,
 * which checks the outer shape and lets read_account_fields pull the values out. Both directions
 * rest on one rule: the position of a text in its list is the numeric value of the enumerator. The
 * arrays here, the lists inside the readers and the enums in the header must therefore keep the
 * same order.
 */
#include "mail-core/account_config.h"

#include <array>

namespace kiv::mail {
namespace {

// Indexed by enumerator value: startTls is 1 and takes kTlsNames[1]. A new enumerator needs an
// entry here too, or the name function would index past the end.
constexpr std::array<std::string_view, 2> kTlsNames = {"ssl", "startTls"};
constexpr std::array<std::string_view, 2> kRouteNames = {"system", "gmailDirect"};
constexpr std::array<std::string_view, 3> kAuthNames = {"password", "oAuth2", "gmailAppPassword"};
constexpr std::array<std::string_view, 2> kProviderNames = {"gmail", "microsoft"};

// required_enum yields the index of the matched text, so "microsoft" gives 1 and the cast makes it
// OAuthProvider::microsoft.
OAuthMeta read_oauth(json::RecordReader& r) {
  OAuthMeta meta;
  meta.provider = static_cast<OAuthProvider>(r.required_enum("provider", {"gmail", "microsoft"}));
  meta.clientId = r.required<std::string>("clientId");
  meta.scopes = r.required<std::vector<std::string>>("scopes");
  return meta;
}

}  // namespace

std::string_view tls_mode_name(TlsMode mode) { return kTlsNames[static_cast<std::size_t>(mode)]; }
std::string_view smtp_route_name(SmtpRoute route) {
  return kRouteNames[static_cast<std::size_t>(route)];
}
std::string_view auth_method_name(AuthMethod method) {
  return kAuthNames[static_cast<std::size_t>(method)];
}
std::string_view oauth_provider_name(OAuthProvider provider) {
  return kProviderNames[static_cast<std::size_t>(provider)];
}

json::Value account_config_to_json(const AccountConfig& a) {
  json::Value v = json::Value::object();
  v["id"] = a.id;
  v["displayName"] = a.displayName;
  v["email"] = a.email;
  v["imapHost"] = a.imapHost;
  v["imapPort"] = a.imapPort;
  v["imapTls"] = tls_mode_name(a.imapTls);
  v["smtpHost"] = a.smtpHost;
  v["smtpPort"] = a.smtpPort;
  v["smtpTls"] = tls_mode_name(a.smtpTls);
  v["smtpRoute"] = smtp_route_name(a.smtpRoute);
  v["useProxy"] = a.useProxy;
  v["authMethod"] = auth_method_name(a.authMethod);
  if (a.oauth) {
    json::Value o = json::Value::object();
    o["provider"] = oauth_provider_name(a.oauth->provider);
    o["clientId"] = a.oauth->clientId;
    o["scopes"] = a.oauth->scopes;
    v["oauth"] = std::move(o);
  } else {
    v["oauth"] = nullptr;
  }
  v["colorIndex"] = a.colorIndex;
  // Both arms are made json::Value so that the conditional has one type. A signature that is
  // present but empty stays an empty string and does not become null.
  v["signature"] = a.signature ? json::Value(*a.signature) : json::Value(nullptr);
  v["disabled"] = a.disabled;
  return v;
}

void write_account_config(std::string& out, const AccountConfig& account) {
  json::append_ordered(out, account_config_to_json(account));
}

// The order of the reads matters: the array form has no keys and is matched by position, so a read
// moved up or down would take another field's value.
AccountConfig read_account_fields(json::RecordReader& r) {
  AccountConfig a;
  a.id = r.required<std::string>("id");
  a.displayName = r.required<std::string>("displayName");
  a.email = r.required<std::string>("email");
  a.imapHost = r.required<std::string>("imapHost");
  a.imapPort = r.required<std::uint16_t>("imapPort");
  a.imapTls = static_cast<TlsMode>(r.required_enum("imapTls", {"ssl", "startTls"}));
  a.smtpHost = r.required<std::string>("smtpHost");
  a.smtpPort = r.required<std::uint16_t>("smtpPort");
  a.smtpTls = static_cast<TlsMode>(r.required_enum("smtpTls", {"ssl", "startTls"}));
  // The default 0 is an index into the list beside it, hence "system".
  a.smtpRoute = static_cast<SmtpRoute>(r.defaulted_enum("smtpRoute", {"system", "gmailDirect"}, 0));
  a.useProxy = r.defaulted<bool>("useProxy", false);
  a.authMethod = static_cast<AuthMethod>(
      r.required_enum("authMethod", {"password", "oAuth2", "gmailAppPassword"}));
  a.oauth = r.nullable_record("oauth", "OAuthMeta", read_oauth, json::Unknown::ignore);
  a.colorIndex = r.required<std::uint8_t>("colorIndex");
  a.signature = r.nullable<std::string>("signature");
  a.disabled = r.required<bool>("disabled");
  return a;
}

std::expected<AccountConfig, json::JsonError> read_account_config(const json::Value& value) {
  // Only the two container shapes reach the record reader; a string, number or null ends here,
  // with the type found in the message.
  if (!value.is_object() && !value.is_array()) {
    return std::unexpected(json::JsonError::plain("invalid type: " + json::describe_found(value) +
                                                  ", expected struct AccountConfig"));
  }
  return json::read_record(value, "AccountConfig", read_account_fields, json::Unknown::ignore);
}

}  // namespace kiv::mail
