// Whether a draft's recipient is one the user trusts the assistant to send
// to without asking.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "mail-ai/send/autonomy.h"

namespace kiv::ai {

// The first address entry equal (ASCII case aside) to the recipient, else
// the first domain entry equal to its "@domain", else none. Only a
// recipient that is one bare address (no display name, comment, group,
// list, white space or control character inside) as the sending path's
// address parser reads it can match: what is compared is the address that
// would be sent to, never a tail of the text.
std::optional<WhitelistEntry> match_recipient_whitelist(std::span<const WhitelistEntry> entries,
                                                        std::string_view recipient);

}  // namespace kiv::ai
