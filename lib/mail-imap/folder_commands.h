// Folder commands and what their answers mean: LIST into folder records
// with decoded names and special-use roles, SELECT and STATUS numbers, UID
// SEARCH, CREATE and CAPABILITY. Each command is built through the command
// writer; each fold reads the untagged responses of one command.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail-core/mail_records.h"
#include "mail-imap/command.h"
#include "mail-imap/error.h"
#include "mail-imap/response.h"

namespace kiv::imap {

// LIST "" *: every mailbox at every level.
std::expected<Command, ImapError> list_all_command(std::string tag);

// One record per LIST entry, in reply order: id "<account>:<raw name>",
// `name` decoded from modified UTF-7, `path` the raw name, `specialUse`
// from the attributes, `subscribed` false for \Noselect, counters 0.
// Untagged responses other than LIST are not looked at.
std::expected<std::vector<mail::FolderInfo>, ImapError> folders_of_list(
    std::string_view account_id, const std::vector<Response>& untagged);

// The role that the attributes announce: the first of sent, draft, trash,
// deleted, junk, spam, archive that any lower-cased attribute contains.
std::optional<mail::SpecialUse> special_use_from_attributes(
    const std::vector<std::string>& attributes);

// The fallback from a display name (for folders whose attributes say
// nothing): "inbox" / "收件箱" exactly, else the first word of the table
// that the fully lower-cased name contains.
std::optional<mail::SpecialUse> guess_special_use_from_name(std::string_view name);

// SELECT "<path>" (read-write); with `condstore`, SELECT "<path>" (CONDSTORE),
// which also makes the server add MODSEQ to FETCH data from then on.
std::expected<Command, ImapError> select_command(std::string tag, std::string_view path,
                                                 bool condstore = false);

struct SelectedMailbox {
  std::optional<uint32_t> exists;
  std::optional<uint32_t> uid_validity;
  // [HIGHESTMODSEQ n]; nullopt when absent or [NOMODSEQ].
  std::optional<uint64_t> highest_modseq;
};
SelectedMailbox selected_mailbox_of(const std::vector<Response>& untagged);

// STATUS "<path>" (UIDVALIDITY UIDNEXT).
std::expected<Command, ImapError> status_command(std::string tag, std::string_view path);

struct StatusNumbers {
  std::optional<uint32_t> uid_validity;
  std::optional<uint32_t> uid_next;
};
// From the first STATUS response; a STATUS response that does not read is an error.
std::expected<StatusNumbers, ImapError> status_numbers_of(const std::vector<Response>& untagged);

// UID SEARCH ALL.
std::expected<Command, ImapError> uid_search_all_command(std::string tag);
// The largest UID of the SEARCH responses; 0 when they list none.
std::expected<uint32_t, ImapError> highest_searched_uid(const std::vector<Response>& untagged);

struct FolderStatus {
  uint32_t uid_validity = 0;  // 0 when the server reported none
  uint32_t highest_uid = 0;   // 0 for a folder without messages
  // The SELECT's HIGHESTMODSEQ: 0 without CONDSTORE, for NOMODSEQ, or when
  // the server reported none. Unchanged, nothing in the folder changed.
  uint64_t highest_modseq = 0;
  friend bool operator==(const FolderStatus&, const FolderStatus&) = default;
};

// STATUS's UIDVALIDITY, else SELECT's, else 0.
uint32_t folder_uid_validity(const SelectedMailbox& selected, const StatusNumbers& status);
// UIDNEXT - 1, and 0 for a UIDNEXT of 0 (no wrap-around).
uint32_t highest_uid_below(uint32_t uid_next);

// CREATE "<name>": a typed name in the server's form (modified UTF-7), no
// delimiter added.
std::expected<Command, ImapError> create_command(std::string tag, std::string_view name);

// CAPABILITY, and the atoms its answer lists (untagged CAPABILITY data).
std::expected<Command, ImapError> capability_command(std::string tag);
std::vector<std::string> capability_atoms_of(const std::vector<Response>& untagged);
// Compared exactly, as the server writes them.
bool announces(const std::vector<std::string>& capabilities, std::string_view atom);

}  // namespace kiv::imap
