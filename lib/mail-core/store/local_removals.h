// Messages removed from their folder here only (the cleanup assistants):
// the server still holds them, undeleted, and keeps reporting them, so the
// removal is recorded beside the row and every flag write keeps such a
// message deleted. A removal holds while the folder keeps the UIDVALIDITY
// it was made under; it goes with its message.
#pragma once

#include <string_view>

#include "mail-core/store/mail_store.h"

namespace kiv::store {

// Creates the table when it is missing; run at every open.
Result<void> ensure_local_removals(const MailStore& store);

// Records the removal of the message under its folder's current
// UIDVALIDITY (again: the time is renewed). An unknown message records
// nothing. Opens no transaction: the caller writes the deleted flag in the
// same one.
Result<void> store_record_local_removal(const MailStore& store, std::string_view id);

// Whether a removal of the message holds under its folder's current
// UIDVALIDITY.
Result<bool> store_is_removed_locally(const MailStore& store, std::string_view id);

}  // namespace kiv::store
