#include "mail-imap/session_pool.h"

#include "mail-core/network_proxy.h"

namespace kiv::imap {

bool PooledSession::current() const {
  return !proxy_generation || *proxy_generation == mail::network_proxy_generation();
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

std::shared_ptr<ImapSessionPool> create_imap_session_pool(ImapClientOptions options) {
  return std::make_shared<ImapSessionPool>(std::move(options));
}

void send_logout(ImapSession& session) {
  auto command = CommandBuilder(session.next_tag(), "LOGOUT").finish();
  if (command) (void)session.run(*command);
}

std::optional<PooledSession> remove_pooled_session(SessionMap& map, std::string_view account_id) {
  auto found = map.find(std::string(account_id));
  if (found == map.end()) return std::nullopt;
  PooledSession removed = std::move(found->second);
  map.erase(found);
  return removed;
}

std::expected<void, mail::MailError> store_session(ImapSessionPool& pool,
                                                   std::string_view account_id, ImapSession session,
                                                   bool via_proxy, uint64_t generation) {
  auto locked = pool.lock();
  if (!locked) return std::unexpected(locked.error());  // the new session is dropped
  if (via_proxy && mail::network_proxy_generation() != generation) {
    return std::unexpected(mail::MailError::network(std::string(kRouteChanged)));
  }
  std::optional<uint64_t> route = via_proxy ? std::optional<uint64_t>(generation) : std::nullopt;
  SessionMap& map = locked->map();
  std::string key(account_id);
  auto found = map.find(key);
  if (found == map.end()) {
    map.emplace(std::move(key), PooledSession{route, std::move(session)});
    return {};
  }
  PooledSession old = std::move(found->second);
  found->second = PooledSession{route, std::move(session)};
  // Same route: a polite LOGOUT; another route: the old path may be gone.
  if (old.proxy_generation == route) send_logout(old.session);
  return {};
}

}  // namespace kiv::imap
