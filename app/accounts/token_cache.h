// The in-memory OAuth access-token cache of the application state, behind
// the "token lock". Keys are account ids, or "google-agent:" + account id
// for the Google AI tokens; entries live until replaced or removed. A
// holder that unwinds with an exception poisons the lock for good.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "mail-core/mail_error.h"

namespace kiv::app {

struct CachedAccessToken {
  std::string access_token;
  std::uint64_t expires_at = 0;  // Unix seconds
};

inline constexpr std::string_view kTokenLockPoisoned = "token lock";

class AccessTokenCache {
 public:
  using Map = std::map<std::string, CachedAccessToken, std::less<>>;

  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poison();
    }
    Map& operator*() const { return owner_->entries_; }
    Map* operator->() const { return &owner_->entries_; }

   private:
    friend class AccessTokenCache;
    Guard(AccessTokenCache* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    AccessTokenCache* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // Nothing when the lock is poisoned.
  std::optional<Guard> lock() {
    std::unique_lock<std::mutex> held(mutex_);
    if (poisoned_.load()) return std::nullopt;
    return Guard(this, std::move(held));
  }

  // Drops the entry if there is one; a poisoned lock is the internal error
  // "token lock".
  std::expected<void, mail::MailError> remove(std::string_view key) {
    auto guard = lock();
    if (!guard) return std::unexpected(mail::MailError::internal(std::string(kTokenLockPoisoned)));
    if (auto found = (*guard)->find(key); found != (*guard)->end()) (*guard)->erase(found);
    return {};
  }

  void poison() { poisoned_.store(true); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  Map entries_;
};

}  // namespace kiv::app
