// What each folder and message operation of the backend runs on an
// account's logged-in session, inside the operation frame (session held,
// route checked). Every failure of the protocol client is classified into a
// MailError here; the operations' own checks make their own errors.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "mail-core/mail_error.h"
#include "mail-core/mail_records.h"
#include "mail-imap/folder_commands.h"
#include "mail-imap/message_commands.h"
#include "mail-imap/session.h"

namespace kiv::imap {

// LIST "" * as folder records of `account_id`.
std::expected<std::vector<mail::FolderInfo>, mail::MailError> list_folders(
    ImapSession& session, std::string_view account_id);

// SELECT (with CONDSTORE when the login announced it, for HIGHESTMODSEQ),
// STATUS (UIDVALIDITY UIDNEXT), and UID SEARCH ALL only when STATUS gave no
// UIDNEXT. Leaves the folder selected.
std::expected<FolderStatus, mail::MailError> read_folder_status(ImapSession& session,
                                                                std::string_view path);

// CREATE; an existing mailbox is the server's refusal like any other.
std::expected<void, mail::MailError> create_mailbox(ImapSession& session, std::string_view name);

enum class IdleOutcome { MailboxChanged, TimedOut, Unsupported };

struct IdleLimits {
  // The whole wait, keep-alives or not, so the session's lock is never
  // held longer than this.
  std::chrono::milliseconds cap{60'000};
};

// SELECT, CAPABILITY, then IDLE until the server reports anything but a
// keep-alive or the cap runs out; every IDLE begun is ended with DONE.
std::expected<IdleOutcome, mail::MailError> idle_wait(ImapSession& session, std::string_view path,
                                                      IdleLimits limits = {});

// The UIDs one flag-refresh command covers, as runs of a sequence set.
inline constexpr std::size_t kFlagRefreshUidsPerCommand = 4096;

// SELECT once (none when the session still holds the folder selected under
// that UIDVALIDITY), the UIDVALIDITY check (0 never matches), then UID FETCH
// <runs> (UID FLAGS) for at most kFlagRefreshUidsPerCommand UIDs a command.
// The answer: the UIDs asked for that the server reported, in the order
// received.
std::expected<std::vector<UidFlags>, mail::MailError> read_flags(ImapSession& session,
                                                                 const mail::FolderInfo& folder,
                                                                 const std::vector<uint32_t>& uids);

// The flags changed since a mod-sequence and the folder's whole UID set,
// in place of a full refresh: under the same SELECT rule as `read_flags`,
// UID FETCH 1:* (FLAGS) (CHANGEDSINCE <modseq>) then UID SEARCH RETURN
// (ALL) ALL. Nullopt, with nothing sent, unless the login announced
// CONDSTORE and ESEARCH (and for a mod-sequence of 0); nullopt too when the
// search brought no ESEARCH answer.
struct ChangedFlags {
  std::vector<UidFlags> changed;   // of the UIDs asked for, in the order received
  std::vector<uint32_t> vanished;  // of the UIDs asked for, those not in the set; ascending
};
std::expected<std::optional<ChangedFlags>, mail::MailError> read_changed_flags(
    ImapSession& session, const mail::FolderInfo& folder, const std::vector<uint32_t>& uids,
    uint64_t since_modseq);

// SELECT, the UIDVALIDITY check (skipped for 0), then +FLAGS for the flags
// to set and -FLAGS for those to clear among \Seen, \Flagged, \Deleted.
// Fails with "Message no longer exists" when none of the UIDs is there.
std::expected<void, mail::MailError> write_flags(ImapSession& session,
                                                 const mail::FolderInfo& folder,
                                                 const std::vector<uint32_t>& uids,
                                                 const mail::MessageFlags& flags);

// Adds \Deleted as `write_flags` would, then UID EXPUNGE of the same UIDs
// where UIDPLUS is announced (only the listed messages go), else EXPUNGE.
std::expected<void, mail::MailError> expunge_messages(ImapSession& session,
                                                      const mail::FolderInfo& folder,
                                                      const std::vector<uint32_t>& uids);

// UID FETCH first:last (BODY.PEEK[] FLAGS) in one command, bounded by the
// session's `max_message_bytes`; each UID once (its first copy), in the
// order received. Before it, under the folder's `uidValidity`:
//   - 0: SELECT, its answer not used;
//   - otherwise the rule of `read_flags`: no SELECT while the session holds
//     the folder selected under that UIDVALIDITY (a pass's windows after its
//     status read), else SELECT and the same UIDVALIDITY or "Mailbox
//     identity changed before fetch". Each SELECT has the server open the
//     whole mailbox again, which on a large folder costs it more than the
//     window it serves.
std::expected<std::vector<FetchedMessage>, mail::MailError> fetch_window(
    ImapSession& session, const mail::FolderInfo& folder, uint32_t first_uid, uint32_t last_uid);

// UID FETCH first:last (UID RFC822.SIZE) under the SELECT rule of
// `fetch_window`: by ascending UID, each UID once.
std::expected<std::vector<MessageSize>, mail::MailError> read_message_sizes(
    ImapSession& session, const mail::FolderInfo& folder, uint32_t first_uid, uint32_t last_uid);

// MOVE, or UID COPY + \Deleted + UID EXPUNGE with UIDPLUS, after the
// request checks, CAPABILITY, SELECT of the source and its UIDVALIDITY check.
std::expected<void, mail::MailError> move_messages(ImapSession& session,
                                                   const mail::FolderInfo& source,
                                                   const mail::FolderInfo& destination,
                                                   const std::vector<uint32_t>& uids);

// SELECT the Sent folder and look for `delivery_id` among its newest 128.
std::expected<std::optional<uint32_t>, mail::MailError> find_sent_message(
    ImapSession& session, std::string_view path, std::string_view delivery_id);

// APPEND with \Seen; untagged lines before the continuation are skipped.
std::expected<void, mail::MailError> append_message(ImapSession& session, std::string_view path,
                                                    std::string_view message);

}  // namespace kiv::imap
