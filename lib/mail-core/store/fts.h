// Writes of the full-text index. A message has at most one `fts` row, whose
// rowid its `fts_index` row records; `fts` rows have no foreign key, so
// whoever deletes messages removes their `fts` rows first.
#pragma once

#include <string>
#include <string_view>

#include "mail-core/store/mail_store.h"

namespace kiv::store {

// The five indexed columns, in the table's order.
struct FtsText {
  std::string subject;
  std::string from_addr;
  std::string to_addr;
  std::string body;
  std::string preview;
};

// Indexes a message under a new rowid (one above the highest in
// `fts_index`), replacing an entry it already had and any stale `fts` row at
// that rowid. Runs inside the caller's transaction.
Result<void> store_fts_index_message(const MailStore& store, std::string_view message_pk,
                                     const FtsText& text);

// Removes the `fts` rows of every message of an account.
Result<void> store_fts_remove_account(const MailStore& store, std::string_view account_id);

// Removes one message's `fts` row and its map row.
Result<void> store_fts_remove_message(const MailStore& store, std::string_view message_pk);

}  // namespace kiv::store
