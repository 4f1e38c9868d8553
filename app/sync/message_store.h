// The store steps of the sync pass: flags the server reported for stored
// messages, newly fetched messages with their recipients, attachments and
// full-text entry, and a folder's fetch mark and counters. Every function
// runs on the locked main connection and takes no lock of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mail-core/content/message.h"
#include "mail-core/mail_records.h"
#include "mail-core/store/fts.h"
#include "mail-core/store/mail_store.h"
#include "mail-core/store/wal_checkpointer.h"
#include "mail-imap/message_commands.h"

namespace kiv::app::sync {

using mail::MailError;
template <class T>
using Result = std::expected<T, MailError>;

// Account id, ":", folder id, ":", the UID in decimal.
std::string message_local_id(std::string_view account_id, std::string_view folder_id,
                             std::uint32_t uid);

// Everything a fetched message becomes before it reaches the store: the
// parsed record and the full-text values. Pure work, so many messages can
// be prepared on several threads at once.
struct PreparedMessage {
  std::string id;
  std::string account_id;
  std::string folder_id;
  std::uint32_t uid = 0;
  mail::MessageFlags flags;
  std::string raw;
  bool parsed = false;
  mail::ParsedMessage message;  // empty texts when `parsed` is false
  std::string recipients;       // the parsed To text, trimmed
  store::FtsText fts;           // to_addr from `recipients`
};

PreparedMessage prepare_fetched_message(std::string_view account_id, std::string_view folder_id,
                                        imap::FetchedMessage fetched);

// Writes the server's flags for one refresh batch (ascending UIDs), in one
// transaction. A message with a queued flag change keeps its flags; one the
// server did not report is marked deleted. `before_commit` runs inside the
// transaction after the writes (the pass puts its refresh mark back there,
// so that costs no commit of its own).
Result<void> apply_flag_refresh(const store::MailStore& store, std::string_view folder_id,
                                std::span<const std::uint32_t> uids,
                                std::span<const imap::UidFlags> reported,
                                const std::function<void()>& before_commit = {});

// Stores a prepared message: true when it was stored for the first time,
// false when its row existed and was updated. Recipient, attachment and
// full-text failures leave the message without that data, unless the
// failure aborted the caller's transaction, which is then the error.
Result<bool> store_prepared_message(const store::MailStore& store, const PreparedMessage& message);

// `prepare_fetched_message` then `store_prepared_message`.
Result<bool> store_fetched_message(const store::MailStore& store, std::string_view account_id,
                                   std::string_view folder_id, imap::FetchedMessage fetched);

// Stores a window of prepared messages in one transaction, in order,
// calling `stored(index, first_time)` after each; any error rolls the
// whole window back. `before_commit` runs inside the transaction last. A
// commit that leaves a long log asks `checkpointer` (when given) to copy
// it, instead of copying it itself.
Result<void> store_message_window(const store::MailStore& store,
                                  std::span<const PreparedMessage> messages,
                                  const std::function<void(std::size_t, bool)>& stored,
                                  const std::function<void()>& before_commit = {},
                                  store::WalCheckpointer* checkpointer = nullptr);

// Records the highest UID fetched and recomputes the folder's counters.
Result<void> finish_folder(const store::MailStore& store, std::string_view folder_id,
                           std::uint32_t highest_uid);

}  // namespace kiv::app::sync
