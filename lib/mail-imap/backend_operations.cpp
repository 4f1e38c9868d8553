// The folder and message slots of ImapBackend: each hands its operation and
// arguments to the one exchange of the operation frame.
#include <utility>

#include "mail-imap/backend.h"

namespace kiv::imap {
namespace {

// A trivial request's answer, given without a task and without the map.
template <class T>
ImapBackend::Result<T> answered(std::expected<T, mail::MailError> value) {
  // The value is a by-value parameter, so it lives in the coroutine frame until the task hands it
  // over. Nothing is awaited; being a coroutine is what turns a ready answer into the Result type
  // that exchange returns.
  co_return value;
}

}  // namespace

ImapBackend::Result<std::vector<mail::FolderInfo>> ImapBackend::imap_list_folders(
    std::string account_id) {
  // The id is needed twice, as the pool key and as an argument of list_folders. It is copied in a
  // statement of its own because function arguments are evaluated in no fixed order, and a copy
  // made inside the call could read a string already moved from.
  std::string id = account_id;
  return exchange(std::move(account_id), &list_folders, std::move(id));
}

ImapBackend::Result<std::vector<FetchedMessage>> ImapBackend::fetch_messages(
    std::string account_id, mail::FolderInfo folder, uint32_t first_uid, uint32_t last_uid) {
  // The whole folder record goes along, not just its path, because a known uidValidity decides
  // whether the SELECT can be left out.
  return exchange(std::move(account_id), &fetch_window, std::move(folder), first_uid, last_uid);
}

ImapBackend::Result<std::vector<MessageSize>> ImapBackend::message_sizes(std::string account_id,
                                                                         mail::FolderInfo folder,
                                                                         uint32_t first_uid,
                                                                         uint32_t last_uid) {
  // This is an exchange of its own. Between sizing a window and fetching it, another operation may
  // take the session, so the sizes can be out of date by the time of the fetch.
  return exchange(std::move(account_id), &read_message_sizes, std::move(folder), first_uid,
                  last_uid);
}

ImapBackend::Result<IdleOutcome> ImapBackend::imap_idle(std::string account_id,
                                                        mail::FolderInfo folder,
                                                        IdleLimits limits) {
  // The session stays held for as long as idle_wait runs, so other operations on this account
  // queue behind it; the limits are handed on for that wait.
  return exchange(std::move(account_id), &idle_wait, std::move(folder.path), limits);
}

ImapBackend::Result<std::optional<ChangedFlags>> ImapBackend::refresh_changed_flags(
    std::string account_id, mail::FolderInfo folder, Uids uids, uint64_t since_modseq) {
  // Caught before exchange, since the look-up in the frame could fail for want of a session. The
  // type is spelled out because nullopt alone cannot tell the template what T is.
  if (uids.empty()) return answered<std::optional<ChangedFlags>>(std::nullopt);
  return exchange(std::move(account_id), &read_changed_flags, std::move(folder), std::move(uids),
                  since_modseq);
}

ImapBackend::Result<std::vector<UidFlags>> ImapBackend::refresh_flags(std::string account_id,
                                                                      mail::FolderInfo folder,
                                                                      Uids uids) {
  // The braces make a success holding an empty vector, not an error.
  if (uids.empty()) return answered<std::vector<UidFlags>>({});
  return exchange(std::move(account_id), &read_flags, std::move(folder), std::move(uids));
}

ImapBackend::Result<void> ImapBackend::store_flags(std::string account_id, mail::FolderInfo folder,
                                                   Uids uids, mail::MessageFlags flags) {
  // For void the braces mean plain success, so a caller cannot tell a skipped store from a
  // completed one.
  if (uids.empty()) return answered<void>({});
  return exchange(std::move(account_id), &write_flags, std::move(folder), std::move(uids), flags);
}

ImapBackend::Result<void> ImapBackend::expunge(std::string account_id, mail::FolderInfo folder,
                                               Uids uids) {
  // IMAP's sequence-set grammar has no empty form, so an expunge of no UIDs could not be written
  // as a command.
  if (uids.empty()) return answered<void>({});
  return exchange(std::move(account_id), &expunge_messages, std::move(folder), std::move(uids));
}

ImapBackend::Result<void> ImapBackend::append(std::string account_id, mail::FolderInfo folder,
                                              std::string message) {
  // The message is moved from the parameter into exchange and on into the body, so a large mail is
  // not copied before append_message is called.
  return exchange(std::move(account_id), &append_message, std::move(folder.path),
                  std::move(message));
}

ImapBackend::Result<std::optional<uint32_t>> ImapBackend::verify_sent_message(
    std::string account_id, mail::FolderInfo sent_folder, std::string delivery_id) {
  // The answer has two layers: callers must check the expected for failure and then the optional
  // inside it for a UID.
  return exchange(std::move(account_id), &find_sent_message, std::move(sent_folder.path),
                  std::move(delivery_id));
}

ImapBackend::Result<void> ImapBackend::create_folder(std::string account_id,
                                                     std::string mailbox_name) {
  // The name goes on as it was given; CommandBuilder::mailbox is where names take their wire form.
  return exchange(std::move(account_id), &create_mailbox, std::move(mailbox_name));
}

ImapBackend::Result<void> ImapBackend::imap_move_messages(std::string account_id,
                                                          mail::FolderInfo source,
                                                          mail::FolderInfo destination, Uids uids) {
  // Source and destination travel in one exchange, so no other operation of the frame comes
  // between the steps on this session. An empty list is not answered early here and still needs a
  // session.
  return exchange(std::move(account_id), &move_messages, std::move(source), std::move(destination),
                  std::move(uids));
}

ImapBackend::Result<FolderStatus> ImapBackend::folder_status(std::string account_id,
                                                             mail::FolderInfo folder) {
  return exchange(std::move(account_id), &read_folder_status, std::move(folder.path));
}

}  // namespace kiv::imap
