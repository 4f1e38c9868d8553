/*
 * Serves the requests about a session as a whole: testing a connection, logging in, asking about a
 * pooled session and ending it. connect_check moves its work to the blocking pool and awaits it;
 * the others do theirs on the calling thread and may wait there. They share the pool, whose lock
 * guards the account map. A map lock that fails reads as false in the two queries and as an error
 * in close.
 */
#include "mail-imap/backend.h"

namespace kiv::imap {

namespace {

// The session is a local, so returning success also drops the connection. The pool is read for its
// options and gets no entry.
std::expected<void, mail::MailError> check_connection(AccountConfig account,
                                                      std::shared_ptr<ImapSessionPool> pool) {
  auto snapshot = mail::current_network_proxy(account.useProxy);
  if (!snapshot) return std::unexpected(snapshot.error());
  auto session = imap_connect(account, *snapshot, pool->options());
  if (!session) return std::unexpected(session.error());
  return {};
}

// Drops the account's pooled session and says LOGOUT on it once its
// exchange is over; the map is free again before that wait.
std::expected<void, mail::MailError> end_pooled_session(ImapSessionPool& pool,
                                                        std::string_view account_id) {
  // Declared outside the block so that the session outlives the map lock. If it stays null there
  // was nothing to end, and that counts as success.
  std::shared_ptr<PooledSession> removed;
  {
    auto locked = pool.lock();
    if (!locked) return std::unexpected(locked.error());
    removed = remove_pooled_session(locked->map(), account_id);
  }
  if (removed) removed->end(true);
  return {};
}

}  // namespace

platform::Task<std::expected<void, mail::MailError>> ImapBackend::connect_check(
    AccountConfig account) {
  auto job = [account = std::move(account),
              pool = pool_]() mutable -> std::expected<void, mail::MailError> {
    // A std::exception thrown on the blocking pool becomes an internal MailError here instead of
    // crossing the co_await.
    try {
      return check_connection(std::move(account), std::move(pool));
    } catch (const std::exception& e) {
      return std::unexpected(mail::MailError::internal(std::string("join: ") + e.what()));
    }
  };
  auto result = co_await runtime_->blocking(std::move(job));
  co_return result;
}

platform::Task<std::expected<void, mail::MailError>> ImapBackend::close(std::string account_id) {
  co_return end_pooled_session(*pool_, account_id);
}

std::expected<void, mail::MailError> ImapBackend::imap_login(const AccountConfig& account,
                                                             std::string_view login_name,
                                                             std::string_view password) {
  return imap::imap_login(*pool_, account, login_name, password);
}

std::expected<void, mail::MailError> ImapBackend::imap_authenticate_xoauth2(
    const AccountConfig& account, std::string_view user, std::string_view access_token) {
  return imap::imap_authenticate_xoauth2(*pool_, account, user, access_token);
}

bool ImapBackend::has_session(std::string_view account_id) {
  auto locked = pool_->lock();
  if (!locked) return false;
  auto found = locked->map().find(std::string(account_id));
  return found != locked->map().end() && found->second->current();
}

bool ImapBackend::has_usable_session(const AccountConfig& account) {
  auto snapshot = mail::current_network_proxy(account.useProxy);
  if (!snapshot) return false;
  auto locked = pool_->lock();
  if (!locked) return false;
  auto found = locked->map().find(account.id);
  if (found == locked->map().end()) return false;
  const auto& generation = found->second->proxy_generation;
  // A direct route needs an entry with no recorded generation. With a proxy at generation 4, the
  // entry must hold 4 and the global generation must still be 4, so a change since the snapshot
  // makes the session unusable.
  if (!snapshot->proxy) return !generation;
  return generation == snapshot->generation &&
         snapshot->generation == mail::network_proxy_generation();
}

// Takes the same path as close but discards the result, so a failed map lock goes unreported.
void ImapBackend::logout(std::string_view account_id) {
  (void)end_pooled_session(*pool_, account_id);
}

std::string format_uid_set(const std::vector<uint32_t>& uids) {
  std::string out;
  for (size_t i = 0; i < uids.size(); ++i) {
    // The comma goes before each element but the first, so an empty list gives an empty string.
    // Runs are not folded: {1,2,3} gives "1,2,3", not "1:3".
    if (i > 0) out += ',';
    out += std::to_string(uids[i]);
  }
  return out;
}

}  // namespace kiv::imap
