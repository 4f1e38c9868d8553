// Opening an account's IMAP connection (directly or through the proxy,
// implicit TLS or STARTTLS, greeting, identification) and logging in by
// password or XOAUTH2. All three block: run them on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "mail-core/account_config.h"
#include "mail-core/mail_error.h"
#include "mail-core/network_proxy.h"
#include "mail-imap/session.h"
#include "mail-imap/session_pool.h"

namespace kiv::imap {

// Of the account the client reads id, imapHost, imapPort, imapTls and useProxy.
using mail::AccountConfig;
using mail::TlsMode;

// An unauthenticated session: TLS is up, the greeting read, and on
// implicit-TLS connections the identification exchanged. Its next command
// is tagged "a1".
std::expected<ImapSession, mail::MailError> imap_connect(const AccountConfig& account,
                                                         const mail::ProxySnapshot& snapshot,
                                                         const ImapClientOptions& options);

// LOGIN, then the session goes into `pool` under the account's id.
std::expected<void, mail::MailError> imap_login(ImapSessionPool& pool, const AccountConfig& account,
                                                std::string_view login_name,
                                                std::string_view password);

// AUTHENTICATE XOAUTH2, then into `pool` like `imap_login`.
std::expected<void, mail::MailError> imap_authenticate_xoauth2(ImapSessionPool& pool,
                                                               const AccountConfig& account,
                                                               std::string_view user,
                                                               std::string_view access_token);

// Whether LOGIN tries the local part first and then the whole address.
bool icloud_login_rule_applies(std::string_view imapHost, std::string_view login_name);

inline constexpr std::string_view kICloudImapHost = "imap.mail.me.com";
inline constexpr std::string_view kICloudMailDomain = "icloud.com";
inline constexpr std::string_view kICloudLoginRejected = "iCloud IMAP login rejected";

}  // namespace kiv::imap
