// Reply recipients and threading headers, read from the raw message that the
// user answers. Also the small top-level header reader that other header
// readers of this library share.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mail-core/content/mime.h"

namespace kiv::mail {

struct MessageHeader {
  std::string name;
  std::string raw_value;  // as written, folding included
};

// The top-level headers of a message in their order, or nothing when the MIME
// parser cannot read the bytes as a message.
std::optional<std::vector<MessageHeader>> read_top_level_headers(std::string_view raw);

// The raw value of the last header named `name` (ASCII case-insensitive).
const std::string* last_header(const std::vector<MessageHeader>& headers, std::string_view name);

struct ReplyRecipients {
  std::string to;
  std::string cc;
  bool operator==(const ReplyRecipients&) const = default;
};

// Failures are the parse kind: "Invalid original message" (the bytes do not
// parse) or "Invalid original message identity" (a Message-ID unfit for a
// header line).
std::expected<ReplyRecipients, MimeParseError> reply_addresses_from_raw(
    std::string_view raw, std::string_view own_address, bool reply_all);

// "In-Reply-To: ...\r\nReferences: ...\r\n", or "" when the message has no
// Message-ID.
std::expected<std::string, MimeParseError> reply_references_from_raw(std::string_view raw);

using SeenAddresses = std::set<std::string>;

// The addresses of an address header whose keys are not yet in `seen`, joined
// with ", "; their keys join `seen`.
std::string collect_reply_addresses(SeenAddresses& seen, const std::string* header_value);

bool is_valid_message_id(std::string_view id);

}  // namespace kiv::mail
