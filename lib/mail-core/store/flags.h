// A message's four flags and the folder counters that follow them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mail-core/mail_records.h"
#include "mail-core/store/mail_store.h"

namespace kiv::store {

// Nothing for an unknown message; any non-zero integer is true.
Result<std::optional<mail::MessageFlags>> store_get_message_flags(const MailStore& store,
                                                                  std::string_view id);

// Whether the server confirmed the message's move out of the folder that
// still holds its row, under that folder's current UIDVALIDITY.
Result<bool> store_is_move_confirmed(const MailStore& store, std::string_view id);

// Writes the flags (deleted stays set for a confirmed move and for a local
// removal, `local_removals.h`) and moves the
// folder's `total_count` and `unread_count` by the difference, never below
// 0. Opens no transaction: callers that need both updates atomic call it
// inside their own. An unknown message changes nothing and succeeds.
Result<void> store_set_message_flags(const MailStore& store, std::string_view id,
                                     const mail::MessageFlags& wanted);

// What `store_set_message_flags` reads of a row before it writes.
struct StoredMessageFlags {
  std::string folder_id;
  mail::MessageFlags flags;
  bool move_confirmed = false;
  bool removed_locally = false;
};

// The write of `store_set_message_flags` for a row the caller has just read
// in its own transaction (a batch reads all its rows in one walk), with the
// same statements and counter steps.
Result<void> store_write_message_flags(const MailStore& store, std::string_view id,
                                       const StoredMessageFlags& stored,
                                       const mail::MessageFlags& wanted);

}  // namespace kiv::store
