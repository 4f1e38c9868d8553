// What goes on the wire after DATA: the copy of the message the server
// receives (header block rewritten with CR LF, Bcc fields removed, body
// unchanged) and its DATA encoding (every bare CR and bare LF made CR LF,
// leading dots doubled, the end-of-data line appended).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "mail-core/mail_error.h"

namespace kiv::smtp {

// `Parse` "Missing MIME header boundary" when there is no empty line.
std::expected<std::string, mail::MailError> transmitted_copy(std::string_view raw);

// Line ends are normalised before stuffing so that no bare LF can form a
// "." line a server would read differently from us. The terminator reuses
// the message's own final CR LF: a message ending in a line break arrives
// without an extra empty line.
std::string encode_data(std::string_view message);

}  // namespace kiv::smtp
