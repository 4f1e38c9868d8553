// Work whose outcome on the server is not known at once: copies of sent
// messages waiting to be seen in the Sent folder, and moves the server
// confirmed while the local row still sits in the source folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail-core/store/mail_store.h"

namespace kiv::store {

// The stored `state` texts of a sent message. "pending" and
// "checking_pending" form the pending line; every other state counts as
// uncertain.
namespace sent_state {
inline constexpr std::string_view kSending = "sending";
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kCheckingPending = "checking_pending";
inline constexpr std::string_view kUncertain = "uncertain";
inline constexpr std::string_view kCheckingUncertain = "checking_uncertain";
inline constexpr std::string_view kAppending = "appending";
}  // namespace sent_state

struct SentArchiveRow {
  std::string id;
  std::string account_id;
  std::string raw;
  std::string folder_path;
  std::string state;
};

struct SentArchiveCounts {
  std::uint32_t pending = 0;
  std::uint32_t uncertain = 0;
};

// A new row in "sending"; an id already present fails.
Result<void> store_insert_sent_archive(const MailStore& store, std::string_view id,
                                       std::string_view account_id, std::string_view raw);

// Least recently changed first, ties by id.
Result<std::vector<SentArchiveRow>> store_list_sent_archives(const MailStore& store,
                                                             std::string_view account_id);

// Nothing when the row is gone.
Result<std::optional<std::string>> store_get_sent_archive_state(const MailStore& store,
                                                                std::string_view id);

// Compare-and-set on the state the caller last read: true when this call
// claimed the row (it is then "checking_pending" or "checking_uncertain").
Result<bool> store_claim_sent_archive(const MailStore& store, std::string_view id,
                                      std::string_view read_state);

// An empty folder path keeps the stored one; a missing row is no error.
Result<void> store_set_sent_archive_state(const MailStore& store, std::string_view id,
                                          std::string_view state, std::string_view folder_path);

// A missing row is no error.
Result<void> store_delete_sent_archive(const MailStore& store, std::string_view id);

Result<SentArchiveCounts> store_count_sent_archives(const MailStore& store,
                                                    std::string_view account_id);

// The folder the messages were moved out of, as the caller knew it.
struct MoveSource {
  std::string folder_id;
  std::uint32_t uid_validity = 0;
};

// Records the server's confirmation for every listed message, marks each
// deleted and drops its queued flag changes, in one transaction: either all
// are confirmed or none.
Result<void> store_confirm_message_move(const MailStore& store, const MoveSource& source,
                                        const std::vector<std::string>& message_ids);

}  // namespace kiv::store
