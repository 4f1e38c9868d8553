// The session map: at most one logged-in session per account id, shared by
// reference counting. The map's mutex is held only to look an entry up,
// insert or remove it; each session has its own lock for its exchanges, so
// one account's slow server or IDLE never holds up another account.
// Entries remember the proxy generation they were opened under (none for a
// direct connection), so a session made through an older proxy setting is
// recognised and dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "mail-core/mail_error.h"
#include "mail-imap/parser.h"
#include "mail-imap/session.h"
#include "platform/tcp_stream.h"
#include "platform/tls_stream.h"

namespace kiv::imap {

// How the client connects; the defaults are the product's. Tests pass their
// CA and shorter limits here.
struct ImapClientOptions {
  std::optional<platform::TlsConfig> tls;  // none: the system's trust anchors
  std::chrono::milliseconds io_timeout{20'000};
  ParserLimits limits;
  // `read_timeout` is taken from `io_timeout`.
  CommandLimits command;
  platform::ConnectLimits connect;

  CommandLimits session_limits() const {
    CommandLimits out = command;
    out.read_timeout = io_timeout;
    return out;
  }
};

// A held mutex that sets `poisoned` when its holder unwinds with an
// exception: what it guards may be half changed.
class PoisoningLock {
 public:
  PoisoningLock(std::unique_lock<std::mutex> lock, bool* poisoned)
      : lock_(std::move(lock)), poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}
  PoisoningLock(PoisoningLock&& other) noexcept
      : lock_(std::move(other.lock_)),
        poisoned_(std::exchange(other.poisoned_, nullptr)),
        exceptions_(other.exceptions_) {}
  ~PoisoningLock() {
    if (poisoned_ != nullptr && std::uncaught_exceptions() > exceptions_) *poisoned_ = true;
  }

 private:
  std::unique_lock<std::mutex> lock_;
  bool* poisoned_;
  int exceptions_;
};

class PooledSession {
 public:
  PooledSession(std::optional<uint64_t> generation, ImapSession session)
      : proxy_generation(generation),
        session_(std::move(session)),
        socket_(session_.stream().socket()) {}

  // Fixed for the entry's life, so it is read without the session's lock.
  const std::optional<uint64_t> proxy_generation;

  // Direct sessions are always current; proxied ones while the proxy
  // setting has not changed since.
  bool current() const;

  // The session for one whole exchange, under its own lock. A holder that
  // unwinds with an exception poisons this session for good: the exchange
  // may have stopped half-way.
  class Held {
   public:
    ImapSession& session() { return entry_->session_; }

   private:
    friend class PooledSession;
    Held(PooledSession* entry, std::unique_lock<std::mutex> lock)
        : entry_(entry), lock_(std::move(lock), &entry->poisoned_) {}
    PooledSession* entry_;
    PoisoningLock lock_;
  };

  // Waits for the exchange before it to end. The internal error "lock" when
  // poisoned; the entry may have left the map meanwhile (see `retired`).
  std::expected<Held, mail::MailError> hold();

  // Taken out of the map (by a logout, a newer login or the route check):
  // whoever waited for it looks the account up again. Set under the map lock.
  void retire() { retired_ = true; }
  bool retired() const { return retired_; }

  // For an entry already out of the map: once its exchange is over, LOGOUT
  // when `say_logout`, and nothing more is sent on it.
  void end(bool say_logout);

  // Shuts the connection down beneath the exchange running on it (a long
  // IDLE wait), without waiting for its lock: that exchange fails at once,
  // and the session serves nothing more. For ending the program.
  void interrupt();

 private:
  std::mutex mutex_;
  ImapSession session_;
  // The session's socket, open for the entry's life: pooled sessions keep
  // their stream.
  const int socket_;
  bool poisoned_ = false;  // under `mutex_`
  bool ended_ = false;     // under `mutex_`
  std::atomic<bool> retired_{false};
};

using SessionMap = std::unordered_map<std::string, std::shared_ptr<PooledSession>>;

class ImapSessionPool {
 public:
  explicit ImapSessionPool(ImapClientOptions options = {}) : options_(std::move(options)) {}

  const ImapClientOptions& options() const { return options_; }

  // The map under its lock, for look-ups and changes only (never across an
  // exchange). A holder that unwinds with an exception poisons the map for
  // good, as its contents may be half changed.
  class Locked {
   public:
    SessionMap& map() { return pool_->map_; }
    bool shut_down() const { return pool_->shut_down_; }

   private:
    friend class ImapSessionPool;
    Locked(ImapSessionPool* pool, std::unique_lock<std::mutex> lock)
        : pool_(pool), lock_(std::move(lock), &pool->poisoned_) {}
    ImapSessionPool* pool_;
    PoisoningLock lock_;
  };

  // The internal error "lock" when poisoned.
  std::expected<Locked, mail::MailError> lock();
  void poison_for_test();

  // The account's entry for an operation: not found "session not
  // established; call login first" without one; a stale proxied entry is
  // removed (no LOGOUT: the old route may lead nowhere) and gives the
  // network error of `kRouteChanged`.
  std::expected<std::shared_ptr<PooledSession>, mail::MailError> find_current(
      std::string_view account_id);

  // For the end of the program: every session of the map interrupted
  // (`PooledSession::interrupt`), and every session stored later refused,
  // so nothing started meanwhile waits either.
  void shut_down();

 private:
  ImapClientOptions options_;
  std::mutex mutex_;
  bool poisoned_ = false;
  bool shut_down_ = false;  // under `mutex_`
  SessionMap map_;
};

std::shared_ptr<ImapSessionPool> create_imap_session_pool(ImapClientOptions options = {});

// Puts a freshly logged-in session into the map; a session already there
// is replaced and, after the map's lock is let go, logged out when it was on
// the same route.
std::expected<void, mail::MailError> store_session(ImapSessionPool& pool,
                                                   std::string_view account_id, ImapSession session,
                                                   bool via_proxy, uint64_t generation);

// Takes the entry out of the map and retires it; null when there is none.
std::shared_ptr<PooledSession> remove_pooled_session(SessionMap& map, std::string_view account_id);

// Sends LOGOUT and ignores whatever comes back.
void send_logout(ImapSession& session);

inline constexpr std::string_view kRouteChanged = "IMAP network route changed during operation";
inline constexpr std::string_view kPoolShutDown = "IMAP session pool shut down";
inline constexpr std::string_view kSessionNotEstablished =
    "session not established; call login first";

}  // namespace kiv::imap
