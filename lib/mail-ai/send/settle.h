// The sends a previous run of the back end journalled as dispatched: what
// binds a send to its outcome lives in memory only, so after a restart none
// of them can still finish. Each is booked as of unknown result, for the
// user to reconcile; nothing is sent again.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "mail-ai/send/journal/private_journal.h"

namespace kiv::ai {

// Every principal's "smtp" and "center" fact still "dispatched" becomes
// "pending_unknown", read in one query and booked in one transaction; the
// count booked, or the journal's error text.
std::expected<std::size_t, std::string> settle_interrupted_sends(PrivateJournal& journal);

}  // namespace kiv::ai
