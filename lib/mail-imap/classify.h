// Every failure inside the IMAP client becomes a MailError here, decided by
// the words of the lower-cased error text; the prefixes written here
// ("timeout: ", "host unreachable: ", "handshake failed: ", "tls: ") select
// the failure class further up.
#pragma once

#include <string>
#include <string_view>

#include "mail-core/mail_error.h"
#include "mail-imap/client_error.h"
#include "platform/io_error.h"
#include "platform/tls_stream.h"

namespace kiv::imap {

mail::MailError classify_imap_error(ClientError error);
mail::MailError classify_network_error(const platform::IoError& error);
mail::MailError classify_tls_error(platform::TlsError error);
std::string format_timeout_message(std::string_view detail);

}  // namespace kiv::imap
