/*
 * Answers folder queries straight from SQLite: the sorted folder list, a live unread count, and
 * the list page around the newest unread message. The first two are single statements. The page
 * takes up to three, each depending on the one before, so they run inside one transaction.
 */
#include "mail-core/store/folders.h"

#include "mail-core/store/messages.h"

namespace kiv::store {

Result<std::vector<mail::FolderInfo>> store_list_folders(const MailStore& store,
                                                         std::string_view account_id) {
  // A NULL or unlisted special_use falls to rank 9, after the named groups. The row reader below
  // uses column positions, so a change to the SELECT order must be made there as well.
  auto stmt =
      prepare(store,
              "SELECT id, name, path, special_use, uid_validity, last_seen_uid, "
              "unread_count, total_count, subscribed "
              "FROM folders WHERE account_id=?1 ORDER BY "
              "CASE special_use WHEN 'inbox' THEN 0 WHEN 'drafts' THEN 1 WHEN 'sent' THEN 2 "
              "WHEN 'trash' THEN 3 WHEN 'junk' THEN 4 WHEN 'archive' THEN 5 "
              "ELSE 9 END, path");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, account_id);
  std::string account(account_id);
  return collect_rows(*stmt, [&account](Statement& row) {
    mail::FolderInfo f;
    f.id = row.text(0);
    f.accountId = account;
    f.name = row.text(1);
    f.path = row.text(2);
    // A NULL column leaves specialUse at its default.
    if (auto use = row.optional_text(3)) f.specialUse = mail::special_use_from_text(*use);
    f.uidValidity = row.u32(4);
    f.lastSeenUid = row.u32(5);
    // Counters are kept as unsigned counts; a drifted negative value reads 0.
    f.unreadCount = row.integer_clamped<std::uint32_t>(6);
    f.totalCount = row.integer_clamped<std::uint32_t>(7);
    f.subscribed = row.flag(8);
    return f;
  });
}

// Counts message rows rather than reading the stored unread_count, so the two can differ. COUNT(*)
// yields a row even for an unknown folder, which therefore gives 0.
Result<std::int64_t> store_count_folder_unread(const MailStore& store, std::string_view folder_id) {
  auto stmt =
      prepare(store, "SELECT COUNT(*) FROM messages WHERE folder_id=?1 AND seen=0 AND deleted=0");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, folder_id);
  auto count = first_row(*stmt, [](Statement& row) { return row.integer(0); });
  if (!count) return std::unexpected(std::move(count.error()));
  return count->value_or(0);
}

Result<UnreadPage> store_unread_page(const MailStore& store, std::string_view folder_id) {
  // Without a shared snapshot, a message stored between the count and the page read could push the
  // target onto the next page.
  auto tx = Transaction::begin(store, "BEGIN DEFERRED");
  if (!tx) return std::unexpected(std::move(tx.error()));
  UnreadPage page;

  auto newest = prepare(store,
                        "SELECT id, uid FROM messages WHERE folder_id=?1 AND seen=0 AND deleted=0 "
                        "ORDER BY uid DESC LIMIT 1");
  if (!newest) return std::unexpected(std::move(newest.error()));
  newest->bind_text(1, folder_id);
  auto target = first_row(*newest, [](Statement& row) {
    std::string id = row.text(0);
    return std::pair(std::move(id), row.u32(1));
  });
  if (!target) return std::unexpected(std::move(target.error()));

  // With nothing unread, offset stays 0 and targetId stays empty, so the query below reads the
  // first page.
  if (*target) {
    // Seen messages count here too: the number of listed rows with a higher UID is the target's
    // zero-based position in the list.
    auto above =
        prepare(store, "SELECT COUNT(*) FROM messages WHERE folder_id=?1 AND deleted=0 AND uid>?2");
    if (!above) return std::unexpected(std::move(above.error()));
    above->bind_text(1, folder_id).bind_int(2, (*target)->second);
    auto count = first_row(*above, [](Statement& row) { return row.u32(0); });
    if (!count) return std::unexpected(std::move(count.error()));
    // Integer division rounds down to the start of a page: 250 newer messages give offset 200,
    // with the target at index 50 of that page; 99 give 0 and 100 give 100.
    page.offset = count->value_or(0) / kUnreadPageSize * kUnreadPageSize;
    page.targetId = std::move((*target)->first);
  }

  // The filter and the UID order must match those of the count above, or the offset would point at
  // different rows.
  auto list = prepare(store, std::string(kEnvelopeSelect) +
                                 " WHERE folder_id=?1 AND deleted=0 ORDER BY uid DESC LIMIT ?2 "
                                 "OFFSET ?3");
  if (!list) return std::unexpected(std::move(list.error()));
  list->bind_text(1, folder_id).bind_int(2, kUnreadPageSize).bind_int(3, page.offset);
  auto messages = collect_message_envelopes(*list);
  if (!messages) return std::unexpected(std::move(messages.error()));
  page.messages = std::move(*messages);

  if (auto done = tx->commit(); !done) return std::unexpected(std::move(done.error()));
  return page;
}

}  // namespace kiv::store
