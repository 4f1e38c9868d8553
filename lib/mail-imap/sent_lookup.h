// Finding a sent message again in the Sent folder: the newest 128 messages
// are fetched by sequence number with three identifying header fields, and
// the first whose X-YV-MSGID, X-KIV-DELIVERY-ID or Message-ID carries the
// delivery identifier gives its UID.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail-imap/command.h"
#include "mail-imap/error.h"
#include "mail-imap/response.h"

namespace kiv::imap {

inline constexpr uint32_t kSentLookupWindow = 128;

// FETCH <max(1, n-127)>:<n> (UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID
// X-KIV-DELIVERY-ID X-YV-MSGID)]) for a folder of `exists` (> 0) messages.
std::expected<Command, ImapError> sent_lookup_command(std::string tag, uint32_t exists);

// The header block as (name, value) pairs: names ASCII-lower-cased and not
// trimmed, values trimmed; folded lines appended to the previous value; the
// first blank line ends the block. Invalid UTF-8 reads as U+FFFD.
std::vector<std::pair<std::string, std::string>> header_fields_of(std::string_view header);

// Whether the header carries `delivery_id`: X-YV-MSGID without its angle
// brackets, X-KIV-DELIVERY-ID as it stands, else the parsed Message-ID.
bool header_carries_delivery_id(std::string_view header, std::string_view delivery_id);

// The first matching FETCH response in arrival order: its UID (none when it
// carried none); none when no message matches.
std::optional<uint32_t> find_delivery(const std::vector<Response>& untagged,
                                      std::string_view delivery_id);

}  // namespace kiv::imap
