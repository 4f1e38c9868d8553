// What the last complete flag refresh of a folder proved: the server's
// HIGHESTMODSEQ (RFC 7162) and UIDVALIDITY at the SELECT before it. While
// the server answers the same pair, nothing of the folder changed there,
// and the store still holds what that refresh wrote: triggers forget a
// folder's mark on any other write that a refresh would see (a message's
// flags, folder or UID, a message deleted, a queued flag change that goes, a
// confirmed move; a new message is seen by its rowid), so a local
// divergence always gets the full refresh.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "mail-core/store/mail_store.h"

namespace kiv::store {

struct FlagRefreshMark {
  std::uint32_t uid_validity = 0;
  // 0 while a refresh is under way: such a mark proves nothing.
  std::uint64_t highest_modseq = 0;
  // The messages' highest rowid when it was written (kept at or below the
  // highest one left): the folder's rows above it were stored since.
  std::int64_t covered_rowid = 0;
  friend bool operator==(const FlagRefreshMark&, const FlagRefreshMark&) = default;
};

// The table and its triggers, when the store has none yet. Safe at every open.
Result<void> ensure_flag_refresh_mark(const MailStore& store);

Result<std::optional<FlagRefreshMark>> read_flag_refresh_mark(const MailStore& store,
                                                              std::string_view folder_id);
Result<void> write_flag_refresh_mark(const MailStore& store, std::string_view folder_id,
                                     const FlagRefreshMark& mark);
// The highest rowid of all messages, 0 for none.
Result<std::int64_t> highest_message_rowid(const MailStore& store);
// Whether the folder has a message above `covered_rowid`.
Result<bool> folder_stored_since(const MailStore& store, std::string_view folder_id,
                                 std::int64_t covered_rowid);
Result<void> forget_flag_refresh_mark(const MailStore& store, std::string_view folder_id);

}  // namespace kiv::store
