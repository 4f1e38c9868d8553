// One message ready to send, and the plain-text message built for a send
// request: header checks against injection and control characters, the
// fields written as the compose builder writes them (encoded words, folding,
// a Message-ID), and the body in 8bit, or quoted-printable where 8bit would
// not be valid.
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

// `InvalidArgument` "mail headers must not contain line breaks" for CR or
// LF; "mail headers must not contain control characters" for any other
// control character but the tab (NUL, ESC, DEL, ...).
std::expected<void, MailError> check_header_texts(std::string_view to, std::string_view cc,
                                                  std::string_view subject);
// The same for the account's address and display name: "sender must not
// contain line breaks" / "sender must not contain control characters".
std::expected<void, MailError> check_sender_texts(const AccountConfig& account);

struct PlainMessageRequest {
  std::string_view to;
  std::string_view cc;
  std::string_view subject;
  std::string_view body;
};

// From (the display name without "<" and ">"), To, Cc (each left out when
// blank), Subject, Date, Message-ID, MIME-Version and one text/plain part.
// Runs both checks above first; a To or Cc that is no mailbox list fails as
// the address parser does.
std::expected<std::string, MailError> build_plain_message(const AccountConfig& account,
                                                          const PlainMessageRequest& request,
                                                          std::int64_t unix_seconds);

}  // namespace kiv::smtp
