/*
 * Judges whether an account record fits the Gmail rules. The auth method divides the work: an
 * app-password record must match the one accepted set-up exactly, while any other is searched
 * loosely for signs of Gmail and refused if one is found. is_unsupported_gmail_account is true
 * even for a valid app-password record, so the method has to be tested before it is asked.
 * is_gmail_account and validate_gmail_account_config reach the same verdict, the latter with a
 * reason, and must be changed together.
 */
#include "mail-core/gmail_rules.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace kiv::mail {
namespace {

constexpr std::array<std::string_view, 4> kGmailHosts = {kGmailImapHost, kGmailSmtpHost,
                                                         kGoogleMailImapHost, kGoogleMailSmtpHost};

bool is_gmail_domain(std::string_view email) {
  std::string address = text::ascii_lower(text::trim(email));
  std::string_view domain = address;
  if (auto at = domain.rfind('@'); at != std::string_view::npos) domain.remove_prefix(at + 1);
  return domain == kGmailMailDomain || domain == kGoogleMailDomain;
}

bool is_gmail_host(std::string_view host) {
  // A trailing dot only marks a DNS name as fully qualified, so "imap.gmail.com." counts as the
  // same server.
  std::string_view trimmed = text::trim(host);
  while (trimmed.ends_with('.')) trimmed.remove_suffix(1);
  std::string lower = text::ascii_lower(trimmed);
  return std::ranges::find(kGmailHosts, lower) != kGmailHosts.end();
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_plain_address(std::string_view email) {
  auto at = email.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view domain = email.substr(at + 1);
  // The search above found the first "@", so another one in the domain means the address has two.
  if (domain.find('.') == std::string_view::npos || domain.find('@') != std::string_view::npos) {
    return false;
  }
  std::size_t pos = 0;
  // Reads whole code points, so that white space and control characters beyond ASCII are caught
  // too.
  while (auto c = text::next_char(email, pos)) {
    if (text::is_white_space(*c) || is_control(*c)) return false;
  }
  return true;
}

bool is_ascii_alphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

bool is_unsupported_gmail_account(const AccountConfig& a) {
  if (a.authMethod == AuthMethod::gmailAppPassword) return true;
  if (a.oauth && a.oauth->provider == OAuthProvider::gmail) return true;
  return is_gmail_domain(a.email) || is_gmail_host(a.imapHost) || is_gmail_host(a.smtpHost);
}

bool is_valid_gmail_app_password_config(const AccountConfig& a) {
  if (!is_plain_address(a.email) || a.oauth) return false;
  // Host names are compared as written: "IMAP.gmail.com" is refused here although is_gmail_host
  // recognises it.
  if (a.imapHost != kGmailImapHost || a.imapPort != 993 || a.imapTls != TlsMode::ssl) return false;
  if (a.smtpHost != kGmailSmtpHost) return false;
  return (a.smtpPort == 465 && a.smtpTls == TlsMode::ssl) ||
         (a.smtpPort == 587 && a.smtpTls == TlsMode::startTls);
}

bool is_gmail_account(const AccountConfig& a) {
  // True for ordinary accounts of other providers as well, since they break none of the rules.
  if (a.authMethod == AuthMethod::gmailAppPassword) return is_valid_gmail_app_password_config(a);
  if (a.smtpRoute == SmtpRoute::gmailDirect) return false;
  return !is_unsupported_gmail_account(a);
}

std::optional<GmailRuleRefusal> validate_gmail_account_config(const AccountConfig& a) {
  // Tested before the search for Gmail signs, so a Google OAuth record on the direct route gets
  // INVALID_ARGUMENT, not GMAIL_NOT_SUPPORTED.
  if (a.authMethod != AuthMethod::gmailAppPassword && a.smtpRoute == SmtpRoute::gmailDirect) {
    return GmailRuleRefusal{"INVALID_ARGUMENT", kDirectRouteNeedsAppPassword};
  }
  if (a.authMethod == AuthMethod::gmailAppPassword) {
    if (is_valid_gmail_app_password_config(a)) return std::nullopt;
    return GmailRuleRefusal{"INVALID_ARGUMENT", kInvalidAppPasswordConfig};
  }
  if (is_unsupported_gmail_account(a)) {
    return GmailRuleRefusal{kGmailNotSupportedCode, kGmailNotSupportedMessage};
  }
  return std::nullopt;
}

std::expected<std::string, MailError> normalize_gmail_app_password(AuthMethod method,
                                                                   std::string password) {
  if (method != AuthMethod::gmailAppPassword) return password;
  // Google displays the password in groups: "abcd efgh ijkl mnop" has 19 characters and leaves 16.
  // Only the plain space is removed, so a tab makes the password fail.
  std::erase(password, ' ');
  if (password.size() != 16 || !std::ranges::all_of(password, is_ascii_alphanumeric)) {
    return std::unexpected(MailError::gmail_app_password_format());
  }
  return password;
}

}  // namespace kiv::mail
