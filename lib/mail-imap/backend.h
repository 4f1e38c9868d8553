// The IMAP client's interface: the operation frame in which every folder and
// message operation runs (on the blocking pool, on the account's pooled
// session under that session's own lock, after the route check), and the
// operations that open, test and end sessions.
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "mail-core/mail_error.h"
#include "mail-core/mail_records.h"
#include "mail-core/network_proxy.h"
#include "mail-imap/connection.h"
#include "mail-imap/operations.h"
#include "mail-imap/session_pool.h"
#include "platform/async_runtime.h"

namespace kiv::imap {

class ImapBackend {
 public:
  ImapBackend(std::shared_ptr<ImapSessionPool> pool, platform::AsyncRuntime& runtime)
      : pool_(std::move(pool)), runtime_(&runtime) {}

  const std::shared_ptr<ImapSessionPool>& pool() const { return pool_; }
  // The runtime whose blocking pool runs the operations.
  platform::AsyncRuntime& runtime() const { return *runtime_; }

  // Connects (route, TLS, greeting) and drops the connection: no login.
  platform::Task<std::expected<void, mail::MailError>> connect_check(AccountConfig account);
  // Removes the session and logs it out, on the awaiting worker.
  platform::Task<std::expected<void, mail::MailError>> close(std::string account_id);

  // Blocking: call these from the blocking pool.
  std::expected<void, mail::MailError> imap_login(const AccountConfig& account,
                                                  std::string_view login_name,
                                                  std::string_view password);
  std::expected<void, mail::MailError> imap_authenticate_xoauth2(const AccountConfig& account,
                                                                 std::string_view user,
                                                                 std::string_view access_token);
  bool has_session(std::string_view account_id);
  bool has_usable_session(const AccountConfig& account);
  void logout(std::string_view account_id);

  // The folder and message operations, each one exchange in the frame below.
  using Uids = std::vector<uint32_t>;
  template <class T>
  using Result = platform::Task<std::expected<T, mail::MailError>>;
  Result<std::vector<mail::FolderInfo>> imap_list_folders(std::string account_id);
  // `fetch_window` and `read_message_sizes`: under a known `uidValidity`,
  // no SELECT while the session holds the folder selected under it.
  Result<std::vector<FetchedMessage>> fetch_messages(std::string account_id,
                                                     mail::FolderInfo folder, uint32_t first_uid,
                                                     uint32_t last_uid);
  // What a window holds (UID and size, ascending): the sync pass fetches it
  // in parts bounded by bytes.
  Result<std::vector<MessageSize>> message_sizes(std::string account_id, mail::FolderInfo folder,
                                                 uint32_t first_uid, uint32_t last_uid);
  Result<IdleOutcome> imap_idle(std::string account_id, mail::FolderInfo folder,
                                IdleLimits limits = {});
  // An empty list answers at once (no session needed).
  Result<std::vector<UidFlags>> refresh_flags(std::string account_id, mail::FolderInfo folder,
                                              Uids uids);
  // `read_changed_flags`; an empty list answers nullopt at once.
  Result<std::optional<ChangedFlags>> refresh_changed_flags(std::string account_id,
                                                            mail::FolderInfo folder, Uids uids,
                                                            uint64_t since_modseq);
  // An empty list has nothing to write: success without a command.
  Result<void> store_flags(std::string account_id, mail::FolderInfo folder, Uids uids,
                           mail::MessageFlags flags);
  Result<void> expunge(std::string account_id, mail::FolderInfo folder, Uids uids);
  Result<void> append(std::string account_id, mail::FolderInfo folder, std::string message);
  Result<std::optional<uint32_t>> verify_sent_message(std::string account_id,
                                                      mail::FolderInfo sent_folder,
                                                      std::string delivery_id);
  Result<void> create_folder(std::string account_id, std::string mailbox_name);
  Result<void> imap_move_messages(std::string account_id, mail::FolderInfo source,
                                  mail::FolderInfo destination, Uids uids);
  Result<FolderStatus> folder_status(std::string account_id, mail::FolderInfo folder);

  // The frame: `body(ImapSession&) -> std::expected<T, MailError>` runs on
  // the blocking pool with the account's session held for its whole
  // exchange; the map is locked only for the look-up. The session stays in
  // the map whatever the outcome.
  template <class T, class Body>
  platform::Task<std::expected<T, mail::MailError>> run_operation(std::string account_id,
                                                                  Body body) {
    auto job = [pool = pool_, id = std::move(account_id),
                body = std::move(body)]() mutable -> std::expected<T, mail::MailError> {
      try {
        return run_locked<T>(*pool, id, body);
      } catch (const std::exception& e) {
        return std::unexpected(mail::MailError::internal(std::string("join: ") + e.what()));
      } catch (...) {
        return std::unexpected(mail::MailError::internal("join: task failed"));
      }
    };
    auto result = co_await runtime_->blocking(std::move(job));
    co_return result;
  }

 private:
  template <class T, class Body>
  static std::expected<T, mail::MailError> run_locked(ImapSessionPool& pool, const std::string& id,
                                                      Body& body) {
    while (true) {
      auto entry = pool.find_current(id);
      if (!entry) return std::unexpected(entry.error());
      auto held = (*entry)->hold();
      // While this waited for the exchange before it, the entry may have
      // been logged out or replaced, or the proxy setting changed: look again.
      if ((*entry)->retired() || !(*entry)->current()) continue;
      if (!held) return std::unexpected(held.error());
      return body(held->session());
    }
  }

  // One slot's exchange: `operation(session, arguments...)` in the frame.
  template <class Operation, class... Args>
  auto exchange(std::string account_id, Operation operation, Args... arguments) {
    using R = std::invoke_result_t<Operation&, ImapSession&, Args&...>;
    auto body = [operation, ... arguments = std::move(arguments)](ImapSession& session) mutable {
      return operation(session, arguments...);
    };
    return run_operation<typename R::value_type>(std::move(account_id), std::move(body));
  }

  std::shared_ptr<ImapSessionPool> pool_;
  platform::AsyncRuntime* runtime_;
};

// "7,3,7": each UID in decimal, in the order given.
std::string format_uid_set(const std::vector<uint32_t>& uids);

}  // namespace kiv::imap
