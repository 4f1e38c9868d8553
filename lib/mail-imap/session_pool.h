// The session map: at most one logged-in session per account id, behind one
// mutex, shared by reference counting. Entries remember the proxy
// generation they were opened under (none for a direct connection), so a
// session made through an older proxy setting is recognised and dropped.
#pragma once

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
  platform::ConnectLimits connect;
};

struct PooledSession {
  std::optional<uint64_t> proxy_generation;
  ImapSession session;

  // Direct sessions are always current; proxied ones while the proxy
  // setting has not changed since.
  bool current() const;
};

using SessionMap = std::unordered_map<std::string, PooledSession>;

class ImapSessionPool {
 public:
  explicit ImapSessionPool(ImapClientOptions options = {}) : options_(std::move(options)) {}

  const ImapClientOptions& options() const { return options_; }

  // The map under its lock. A holder that unwinds with an exception poisons
  // the map for good, as its contents may be half changed.
  class Locked {
   public:
    SessionMap& map() { return pool_->map_; }
    ~Locked() {
      if (std::uncaught_exceptions() > exceptions_) pool_->poisoned_ = true;
    }
    Locked(Locked&&) = default;

   private:
    friend class ImapSessionPool;
    Locked(ImapSessionPool* pool, std::unique_lock<std::mutex> lock)
        : pool_(pool), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    ImapSessionPool* pool_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // The internal error "lock" when poisoned.
  std::expected<Locked, mail::MailError> lock();
  void poison_for_test();

 private:
  ImapClientOptions options_;
  std::mutex mutex_;
  bool poisoned_ = false;
  SessionMap map_;
};

std::shared_ptr<ImapSessionPool> create_imap_session_pool(ImapClientOptions options = {});

// Puts a freshly logged-in session into the map; a session already there
// is replaced (and logged out when it was on the same route).
std::expected<void, mail::MailError> store_session(ImapSessionPool& pool,
                                                   std::string_view account_id, ImapSession session,
                                                   bool via_proxy, uint64_t generation);

std::optional<PooledSession> remove_pooled_session(SessionMap& map, std::string_view account_id);

// Sends LOGOUT and ignores whatever comes back.
void send_logout(ImapSession& session);

inline constexpr std::string_view kRouteChanged = "IMAP network route changed during operation";

}  // namespace kiv::imap
