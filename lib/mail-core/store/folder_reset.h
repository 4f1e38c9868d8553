// Emptying a folder's local cache when the server reports a new UIDVALIDITY:
// every stored UID of the folder has lost its meaning then.
#pragma once

#include <cstdint>
#include <string_view>

#include "mail-core/store/mail_store.h"

namespace kiv::store {

// Records the folder's UIDVALIDITY; when a non-zero stored value differs,
// first removes the folder's messages (full-text rows before the rows that
// map them), its queued flag changes and its counters. One transaction.
// true when the cache was emptied. 0 is refused before anything is read.
Result<bool> reset_folder_on_uidvalidity(const MailStore& store, std::string_view folder_id,
                                         std::uint32_t uid_validity);

}  // namespace kiv::store
