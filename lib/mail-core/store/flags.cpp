/*
 * Reads and writes a message's flags and keeps the folder's counters in step with them. The setter
 * first gathers the row's old state, including whether a move was confirmed or the message was
 * removed locally, and passes it to the writer. The writer updates the row, then moves the
 * counters by the difference between old and new, so the old state must be read before the update.
 */
#include "mail-core/store/flags.h"

#include "mail-core/store/local_removals.h"

#include <string>
#include <utility>

namespace kiv::store {

Result<std::optional<mail::MessageFlags>> store_get_message_flags(const MailStore& store,
                                                                  std::string_view id) {
  auto stmt = prepare(store, "SELECT seen, flagged, deleted, draft FROM messages WHERE id=?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, id);
  return first_row(*stmt, [](Statement& row) {
    mail::MessageFlags f;
    f.seen = row.flag(0);
    f.flagged = row.flag(1);
    f.deleted = row.flag(2);
    f.draft = row.flag(3);
    return f;
  });
}

// The stored UIDVALIDITY must equal the folder's present one: a move confirmed under 7 no longer
// counts once the folder has 8. A message without a row also gives false, since the joins find
// nothing.
Result<bool> store_is_move_confirmed(const MailStore& store, std::string_view id) {
  auto stmt = prepare(store,
                      "SELECT EXISTS(SELECT 1 FROM confirmed_message_moves c "
                      "JOIN messages m ON m.id=c.message_pk JOIN folders f ON f.id=m.folder_id "
                      "WHERE c.message_pk=?1 AND c.uid_validity=f.uid_validity)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, id);
  auto exists = first_row(*stmt, [](Statement& row) { return row.flag(0); });
  if (!exists) return std::unexpected(std::move(exists.error()));
  return exists->value_or(false);
}

Result<void> store_set_message_flags(const MailStore& store, std::string_view id,
                                     const mail::MessageFlags& wanted) {
  auto confirmed = store_is_move_confirmed(store, id);
  if (!confirmed) return std::unexpected(std::move(confirmed.error()));
  auto removed = store_is_removed_locally(store, id);
  if (!removed) return std::unexpected(std::move(removed.error()));

  // Flagged and draft are not read, because neither affects a counter.
  auto old_state = prepare(store, "SELECT folder_id, seen, deleted FROM messages WHERE id=?1");
  if (!old_state) return std::unexpected(std::move(old_state.error()));
  old_state->bind_text(1, id);
  auto old = first_row(*old_state, [&](Statement& row) {
    StoredMessageFlags stored;
    stored.folder_id = row.text(0);
    stored.flags.seen = row.flag(1);
    stored.flags.deleted = row.flag(2);
    stored.move_confirmed = *confirmed;
    stored.removed_locally = *removed;
    return stored;
  });
  if (!old) return std::unexpected(std::move(old.error()));
  if (!*old) return {};
  return store_write_message_flags(store, id, **old, wanted);
}

// `stored` must describe the row as it is just before this call. With stale flags the message
// would still be written correctly, but the counters would move by the wrong amount.
Result<void> store_write_message_flags(const MailStore& store, std::string_view id,
                                       const StoredMessageFlags& stored,
                                       const mail::MessageFlags& wanted) {
  mail::MessageFlags flags = wanted;
  // This comes before the differences are taken, so the counters follow the value really written
  // and not the one asked for.
  if (stored.move_confirmed || stored.removed_locally) flags.deleted = true;
  auto write =
      prepare(store, "UPDATE messages SET seen=?2, flagged=?3, deleted=?4, draft=?5 WHERE id=?1");
  if (!write) return std::unexpected(std::move(write.error()));
  write->bind_text(1, id)
      .bind_int(2, flags.seen)
      .bind_int(3, flags.flagged)
      .bind_int(4, flags.deleted)
      .bind_int(5, flags.draft);
  if (auto done = write->run(); !done) return done;

  auto counted = [](bool deleted) { return deleted ? 0 : 1; };
  auto unread = [](bool seen, bool deleted) { return !seen && !deleted ? 1 : 0; };
  const mail::MessageFlags& old = stored.flags;
  // A deleted message counts in neither total nor unread. Deleting an unread message gives -1 and
  // -1, deleting a read one -1 and 0, and marking an undeleted unread one as seen 0 and -1.
  int total_diff = counted(flags.deleted) - counted(old.deleted);
  int unread_diff = unread(flags.seen, flags.deleted) - unread(old.seen, old.deleted);
  // A change of flagged or draft alone moves no count (most of a resync's).
  if (total_diff == 0 && unread_diff == 0) return {};

  // The steps are relative, so a counter that was already off stays off by as much, except where
  // the floor applies: 0 with a step of -1 stays 0.
  auto counters = prepare(store,
                          "UPDATE folders SET total_count=MAX(0,total_count+?2), "
                          "unread_count=MAX(0,unread_count+?3) WHERE id=?1");
  if (!counters) return std::unexpected(std::move(counters.error()));
  counters->bind_text(1, stored.folder_id).bind_int(2, total_diff).bind_int(3, unread_diff);
  return counters->run();
}

}  // namespace kiv::store
