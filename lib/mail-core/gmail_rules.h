// The Gmail rules: the one Gmail set-up the program serves is an
// app-password account on Google's own IMAP and SMTP servers; every other
// account that looks like Gmail (by method, OAuth provider, address or
// server name) is refused. Pure functions of the record, callable anywhere.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mail-core/account_config.h"
#include "mail-core/mail_error.h"

namespace kiv::mail {

// Google's two mail domains and the IMAP and SMTP server names under each,
// in lower case.
inline constexpr std::string_view kGmailMailDomain = "gmail.com";
inline constexpr std::string_view kGoogleMailDomain = "googlemail.com";
inline constexpr std::string_view kGmailImapHost = "imap.gmail.com";
inline constexpr std::string_view kGmailSmtpHost = "smtp.gmail.com";
inline constexpr std::string_view kGoogleMailImapHost = "imap.googlemail.com";
inline constexpr std::string_view kGoogleMailSmtpHost = "smtp.googlemail.com";

inline constexpr std::string_view kGmailNotSupportedCode = "GMAIL_NOT_SUPPORTED";
inline constexpr std::string_view kGmailNotSupportedMessage =
    "当前版本暂不支持 Gmail，请使用其他邮箱。";
inline constexpr std::string_view kDirectRouteNeedsAppPassword =
    "Direct Gmail SMTP requires a Gmail app-password account";
inline constexpr std::string_view kInvalidAppPasswordConfig =
    "Invalid Gmail app-password configuration";

// A Gmail mailbox by any sign: the app-password method, Google OAuth, a
// Gmail address domain, or a Gmail server name as IMAP or SMTP host.
bool is_unsupported_gmail_account(const AccountConfig& account);

// The address is plain and the servers are exactly Google's (993/ssl for
// IMAP; 465/ssl or 587/startTls for SMTP), with no OAuth data.
bool is_valid_gmail_app_password_config(const AccountConfig& account);

// The record passes the Gmail rules.
bool is_gmail_account(const AccountConfig& account);

// The first rule the record breaks, as a command error's code and message.
struct GmailRuleRefusal {
  std::string_view code;
  std::string_view message;
};
std::optional<GmailRuleRefusal> validate_gmail_account_config(const AccountConfig& account);

// For app-password accounts: the typed password without its spaces, which
// must leave exactly 16 ASCII letters or digits; other methods get the
// password back unchanged.
std::expected<std::string, MailError> normalize_gmail_app_password(AuthMethod method,
                                                                   std::string password);

}  // namespace kiv::mail
