/*
 * Keeps the logged-in sessions by account and replaces, retires or closes them. store_session puts
 * one in, find_current hands out a shared handle, and the caller then takes the session's own lock
 * with hold. The map lock and a session's lock are separate: an old entry leaves the map under the
 * first, and only after that is released does end wait for the second. interrupt takes no session
 * lock, so that shut_down can reach a busy session.
 */
#include "mail-imap/session_pool.h"

#include <sys/socket.h>

#include "mail-core/network_proxy.h"

namespace kiv::imap {

bool PooledSession::current() const {
  return !proxy_generation || *proxy_generation == mail::network_proxy_generation();
}

std::expected<PooledSession::Held, mail::MailError> PooledSession::hold() {
  std::unique_lock guard(mutex_);
  // Read only after the mutex is held, since a previous holder sets the flag while unwinding,
  // before it lets go.
  if (poisoned_) return std::unexpected(mail::MailError::internal("lock"));
  return Held(this, std::move(guard));
}

void PooledSession::end(bool say_logout) {
  std::lock_guard guard(mutex_);
  if (ended_) return;
  ended_ = true;
  // LOGOUT has to come before break_with, because a broken session refuses to run commands. If the
  // exchange had already failed, break_with keeps that first error.
  if (say_logout && !poisoned_) send_logout(session_);
  // A poisoned or ended session sends nothing more; the connection closes
  // with the last handle.
  session_.break_with(ClientError::lost());
}

void PooledSession::interrupt() {
  // The running exchange holds the mutex, so this uses only the constant socket number. shutdown
  // wakes a blocked read but leaves the descriptor open for its owner.
  if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
}

void ImapSessionPool::shut_down() {
  auto locked = lock();
  if (!locked) return;
  // Set under the same lock that store_session checks, so a session is either in the map and
  // interrupted below, or refused when it arrives.
  shut_down_ = true;
  for (auto& [id, entry] : locked->map()) entry->interrupt();
}

std::expected<ImapSessionPool::Locked, mail::MailError> ImapSessionPool::lock() {
  std::unique_lock guard(mutex_);
  if (poisoned_) return std::unexpected(mail::MailError::internal("lock"));
  return Locked(this, std::move(guard));
}

void ImapSessionPool::poison_for_test() {
  std::lock_guard guard(mutex_);
  poisoned_ = true;
}

std::expected<std::shared_ptr<PooledSession>, mail::MailError> ImapSessionPool::find_current(
    std::string_view account_id) {
  auto locked = lock();
  if (!locked) return std::unexpected(locked.error());
  auto found = locked->map().find(std::string(account_id));
  if (found == locked->map().end()) {
    return std::unexpected(mail::MailError::not_found(std::string(kSessionNotEstablished)));
  }
  if (!found->second->current()) {
    remove_pooled_session(locked->map(), account_id);
    return std::unexpected(mail::MailError::network(std::string(kRouteChanged)));
  }
  // The handle keeps the entry alive after the map lock is gone, but it may be retired before the
  // caller gets to hold it.
  return found->second;
}

std::shared_ptr<ImapSessionPool> create_imap_session_pool(ImapClientOptions options) {
  return std::make_shared<ImapSessionPool>(std::move(options));
}

void send_logout(ImapSession& session) {
  // The new tag restarts the bounds, so LOGOUT does not inherit an almost spent deadline.
  auto command = CommandBuilder(session.next_tag(), "LOGOUT").finish();
  if (command) (void)session.run(*command);
}

std::shared_ptr<PooledSession> remove_pooled_session(SessionMap& map, std::string_view account_id) {
  auto found = map.find(std::string(account_id));
  if (found == map.end()) return nullptr;
  // Moved out before the erase, which destroys the map's element.
  std::shared_ptr<PooledSession> removed = std::move(found->second);
  map.erase(found);
  removed->retire();
  return removed;
}

std::expected<void, mail::MailError> store_session(ImapSessionPool& pool,
                                                   std::string_view account_id, ImapSession session,
                                                   bool via_proxy, uint64_t generation) {
  std::optional<uint64_t> route = via_proxy ? std::optional<uint64_t>(generation) : std::nullopt;
  // Declared outside the block so that it outlives the map lock and can be ended after it.
  std::shared_ptr<PooledSession> old;
  {
    auto locked = pool.lock();
    if (!locked) return std::unexpected(locked.error());  // the new session is dropped
    if (locked->shut_down())
      return std::unexpected(mail::MailError::network(std::string(kPoolShutDown)));
    // Checked under the lock because the proxy setting may have changed since the caller noted its
    // generation.
    if (via_proxy && mail::network_proxy_generation() != generation) {
      return std::unexpected(mail::MailError::network(std::string(kRouteChanged)));
    }
    // The old entry must go first, as emplace does not replace an existing key.
    old = remove_pooled_session(locked->map(), account_id);
    locked->map().emplace(std::string(account_id),
                          std::make_shared<PooledSession>(route, std::move(session)));
  }
  // Same route: a polite LOGOUT; another route: the old path may be gone.
  // Either waits for the old session's exchange, not for the map.
  if (old) old->end(old->proxy_generation == route);
  return {};
}

}  // namespace kiv::imap
