// Recipient and sender addresses: the mailbox-list parser for what users
// type (semicolons and the full-width comma and semicolon of Chinese input
// methods separate addresses too), header lookup in a message text, and the
// SMTP envelope derived from a message's own From, To, Cc and Bcc fields.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "mail-core/mail_error.h"

namespace kiv::smtp {

using mail::MailError;

struct Mailbox {
  std::string name;     // display name, UTF-8, possibly empty
  std::string address;  // local@domain
  bool operator==(const Mailbox&) const = default;
};

struct Envelope {
  std::string reverse_path;
  std::vector<std::string> recipients;  // at least one, no two equal ignoring ASCII case
};

inline constexpr std::size_t kMaxMessageBytes = 104'857'600;
inline constexpr std::string_view kInvalidAddressOrHeader = "Invalid email address or header";
inline constexpr std::string_view kMessageTooBig = "Message exceeds 100 MiB";

std::expected<std::vector<Mailbox>, MailError> parse_address_list(std::string_view text);

// Exactly one mailbox (surrounding white space ignored).
std::expected<Mailbox, MailError> parse_single_mailbox(std::string_view text);

// The value of every field `name` of the header block (ASCII case ignored),
// unfolded and joined by ", "; empty when there is none. Lines end as
// `HeaderLineReader` ends them; the name may have blanks before its colon.
std::string find_header_value(std::string_view message, std::string_view name);

// Size check and the envelope of `message`.
std::expected<Envelope, MailError> assemble_outgoing_message(std::string_view message);

}  // namespace kiv::smtp
