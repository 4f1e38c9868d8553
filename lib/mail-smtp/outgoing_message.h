// One message ready to send, and the plain-text message built for a send
// request: header checks against injection, the sender line, an RFC 5322
// date in UTC and the body exactly as written.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "mail-core/mail_error.h"
#include "mail-smtp/account.h"

namespace kiv::smtp {

using mail::MailError;

struct OutgoingMessage {
  AccountConfig account;
  std::string secret;  // OAuth access token, or the stored password / app password
  std::string raw;     // header lines with CR LF, an empty line, the body
};

// `InvalidArgument` "mail headers must not contain line breaks".
std::expected<void, MailError> check_header_texts(std::string_view to, std::string_view cc,
                                                  std::string_view subject);
// `InvalidArgument` "sender must not contain line breaks".
std::expected<void, MailError> check_sender_texts(const AccountConfig& account);

// "Thu, 1 Jan 1970 00:00:00 +0000": UTC, day without a leading zero; a
// time before 1970 counts as the epoch.
std::string format_message_date(std::int64_t unix_seconds);

// The From value: the display name without "<" and ">" (quoted when it
// holds other specials, encoded words when it is not ASCII), a space and
// the address in angle brackets.
std::string format_sender(std::string_view display_name, std::string_view email);

// A Subject value: as given when ASCII, else encoded words folded onto
// continuation lines.
std::string format_subject(std::string_view subject);

struct PlainMessageRequest {
  std::string_view to;
  std::string_view cc;
  std::string_view subject;
  std::string_view body;
};

// The message text. Runs both checks above first.
std::expected<std::string, MailError> build_plain_message(const AccountConfig& account,
                                                          const PlainMessageRequest& request,
                                                          std::int64_t unix_seconds);

}  // namespace kiv::smtp
