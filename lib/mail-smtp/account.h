// The account record the send path reads (its connection fields, identity
// and sign-in method), and Gmail's SMTP host.
#pragma once

#include <string_view>

#include "mail-core/account_config.h"
#include "mail-core/gmail_rules.h"

namespace kiv::smtp {

using mail::AccountConfig;
using mail::AuthMethod;
using mail::OAuthMeta;
using mail::OAuthProvider;
using mail::SmtpRoute;
using mail::TlsMode;

// Gmail's SMTP host, the only host the direct Gmail route serves.
using mail::kGmailSmtpHost;

}  // namespace kiv::smtp
