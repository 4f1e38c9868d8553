// The Gmail API client as the program builds it: the account's proxy
// choice resolved against the process-wide proxy setting, then the mail
// library's client (timeouts, base URL, error mapping live there).
#pragma once

#include <expected>

#include "mail-core/account_config.h"
#include "mail-core/mail_error.h"
#include "mail-smtp/gmail_api.h"

namespace kiv::app {

// With `use_proxy`, the proxy in force (mail proxy not configured when
// none is set, before any request); without it, direct. `options` name a
// test endpoint and its CA.
std::expected<smtp::GmailApiClient, mail::MailError> build_gmail_api_client(
    bool use_proxy, const smtp::GmailApiOptions& options = {});

// The Gmail support gate: every account that looks like a Gmail mailbox is
// refused before any IMAP or SMTP work, except an app-password account on
// Google's standard servers. The refusal is the authentication error
// "GMAIL_NOT_SUPPORTED", which the command boundary maps to its own code.
std::expected<void, mail::MailError> ensure_gmail_supported(const mail::AccountConfig& account);

}  // namespace kiv::app
