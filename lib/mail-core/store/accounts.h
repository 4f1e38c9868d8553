// The accounts table: every row as an `AccountConfig`, the upsert that
// keeps an account's dependent rows, and the deletion with everything that
// depends on the account.
#pragma once

#include <string_view>
#include <vector>

#include "mail-core/account_config.h"
#include "mail-core/store/mail_store.h"

namespace kiv::store {

// All accounts in id order (byte order). The first row that cannot be read
// (a port or colour out of range, an unknown auth method or route) fails
// the whole listing.
Result<std::vector<mail::AccountConfig>> store_list_accounts(const MailStore& store);

// A new id inserts; an existing id updates its other columns in place.
Result<void> store_upsert_account(const MailStore& store, const mail::AccountConfig& account);

// Removes the account's full-text rows, its queued operations and then the
// account row (its folders, messages, drafts and the rest follow by
// cascade), in one transaction. Label rules stay. An unknown id succeeds
// and changes nothing.
Result<void> store_delete_account(const MailStore& store, std::string_view account_id);

}  // namespace kiv::store
