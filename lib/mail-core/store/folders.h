// Folder reads: the folders of an account in display order with their
// counters, the unread count of a folder, and the page that holds a
// folder's newest unread message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail-core/mail_records.h"
#include "mail-core/store/mail_store.h"

namespace kiv::store {

inline constexpr std::uint32_t kUnreadPageSize = 100;

struct UnreadPage {
  std::vector<mail::MessageEnvelope> messages;  // newest UID first
  std::optional<std::string> targetId;          // the newest unread message
  std::uint32_t offset = 0;                     // a multiple of the page size
};

// Inbox, drafts, sent, trash, junk, archive, then every other folder; by
// path (byte order) within each group. An unknown account gives an empty
// list.
Result<std::vector<mail::FolderInfo>> store_list_folders(const MailStore& store,
                                                         std::string_view account_id);

// Messages of the folder that are neither seen nor deleted.
Result<std::int64_t> store_count_folder_unread(const MailStore& store, std::string_view folder_id);

// The page of the folder's list (not deleted, UID descending, 100 a page)
// that holds its newest unread message, read in one snapshot; the first
// page and no target when nothing is unread. Deleted messages are left out
// of both the offset and the page, as in the message list, so the offset
// names one of the list's own pages.
Result<UnreadPage> store_unread_page(const MailStore& store, std::string_view folder_id);

}  // namespace kiv::store
