// The folder and message slots of ImapBackend: each moves its arguments into
// one body that the operation frame runs on the account's session.
#include <utility>

#include "mail-imap/backend.h"

namespace kiv::imap {

ImapBackend::Result<std::vector<mail::FolderInfo>> ImapBackend::imap_list_folders(
    std::string account_id) {
  auto body = [id = account_id](ImapSession& session) { return list_folders(session, id); };
  auto task = run_operation<std::vector<mail::FolderInfo>>(std::move(account_id), std::move(body));
  auto result = co_await std::move(task);
  co_return result;
}

ImapBackend::Result<std::vector<FetchedMessage>> ImapBackend::fetch_messages(
    std::string account_id, mail::FolderInfo folder, uint32_t first_uid, uint32_t last_uid) {
  auto body = [path = std::move(folder.path), first_uid, last_uid](ImapSession& session) {
    return fetch_window(session, path, first_uid, last_uid);
  };
  auto task = run_operation<std::vector<FetchedMessage>>(std::move(account_id), std::move(body));
  auto result = co_await std::move(task);
  co_return result;
}

ImapBackend::Result<IdleOutcome> ImapBackend::imap_idle(std::string account_id,
                                                        mail::FolderInfo folder,
                                                        IdleLimits limits) {
  auto body = [path = std::move(folder.path), limits](ImapSession& session) {
    return idle_wait(session, path, limits);
  };
  auto task = run_operation<IdleOutcome>(std::move(account_id), std::move(body));
  auto result = co_await std::move(task);
  co_return result;
}

ImapBackend::Result<std::vector<UidFlags>> ImapBackend::refresh_flags(std::string account_id,
                                                                      mail::FolderInfo folder,
                                                                      Uids uids) {
  if (uids.empty()) co_return std::vector<UidFlags>{};
  auto body = [folder = std::move(folder), uids = std::move(uids)](ImapSession& session) {
    return read_flags(session, folder, uids);
  };
  auto task = run_operation<std::vector<UidFlags>>(std::move(account_id), std::move(body));
  auto result = co_await std::move(task);
  co_return result;
}

ImapBackend::Result<void> ImapBackend::store_flags(std::string account_id, mail::FolderInfo folder,
                                                   Uids uids, mail::MessageFlags flags) {
  if (uids.empty()) co_return std::expected<void, mail::MailError>{};
  auto body = [folder = std::move(folder), uids = std::move(uids), flags](ImapSession& session) {
    return write_flags(session, folder, uids, flags);
  };
  auto task = run_operation<void>(std::move(account_id), std::move(body));
  auto result = co_await std::move(task);
  co_return result;
}

ImapBackend::Result<void> ImapBackend::expunge(std::string account_id, mail::FolderInfo folder,
                                               Uids uids) {
  if (uids.empty()) co_return std::expected<void, mail::MailError>{};
  auto body = [folder = std::move(folder), uids = std::move(uids)](ImapSession& session) {
    return expunge_messages(session, folder, uids);
  };
  auto task = run_operation<void>(std::move(account_id), std::move(body));
  auto result = co_await std::move(task);
  co_return result;
}

ImapBackend::Result<void> ImapBackend::append(std::string account_id, mail::FolderInfo folder,
                                              std::string message) {
  auto body = [path = std::move(folder.path), message = std::move(message)](ImapSession& session) {
    return append_message(session, path, message);
  };
  auto task = run_operation<void>(std::move(account_id), std::move(body));
  auto result = co_await std::move(task);
  co_return result;
}

ImapBackend::Result<std::optional<uint32_t>> ImapBackend::verify_sent_message(
    std::string account_id, mail::FolderInfo sent_folder, std::string delivery_id) {
  auto body = [path = std::move(sent_folder.path), id = std::move(delivery_id)](
                  ImapSession& session) { return find_sent_message(session, path, id); };
  auto task = run_operation<std::optional<uint32_t>>(std::move(account_id), std::move(body));
  auto result = co_await std::move(task);
  co_return result;
}

ImapBackend::Result<void> ImapBackend::create_folder(std::string account_id,
                                                     std::string mailbox_name) {
  auto body = [name = std::move(mailbox_name)](ImapSession& session) {
    return create_mailbox(session, name);
  };
  auto task = run_operation<void>(std::move(account_id), std::move(body));
  auto result = co_await std::move(task);
  co_return result;
}

ImapBackend::Result<void> ImapBackend::imap_move_messages(std::string account_id,
                                                          mail::FolderInfo source,
                                                          mail::FolderInfo destination, Uids uids) {
  auto body = [source = std::move(source), destination = std::move(destination),
               uids = std::move(uids)](ImapSession& session) {
    return move_messages(session, source, destination, uids);
  };
  auto task = run_operation<void>(std::move(account_id), std::move(body));
  auto result = co_await std::move(task);
  co_return result;
}

ImapBackend::Result<FolderStatus> ImapBackend::folder_status(std::string account_id,
                                                             mail::FolderInfo folder) {
  auto body = [path = std::move(folder.path)](ImapSession& session) {
    return read_folder_status(session, path);
  };
  auto task = run_operation<FolderStatus>(std::move(account_id), std::move(body));
  auto result = co_await std::move(task);
  co_return result;
}

}  // namespace kiv::imap
