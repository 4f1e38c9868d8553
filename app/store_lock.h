// The store lock: the one mutex around the main store connection. A thread
// that fails (throws) while holding it poisons it for the rest of the
// process, since the connection may then be in the middle of a change.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "app/error.h"
#include "mail-core/store/mail_store.h"

namespace kiv::app {

class StoreLock {
 public:
  explicit StoreLock(store::MailStore store) : store_(std::move(store)) {}
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poison();
    }
    store::MailStore& operator*() const { return owner_->store_; }
    store::MailStore* operator->() const { return &owner_->store_; }

   private:
    friend class StoreLock;
    Guard(StoreLock* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    StoreLock* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // Waits without a time limit. Nothing when the lock is poisoned; it is
  // released again at once.
  std::optional<Guard> lock() {
    std::unique_lock<std::mutex> held(mutex_);
    if (poisoned_.load()) return std::nullopt;
    return Guard(this, std::move(held));
  }

  bool poisoned() const { return poisoned_.load(); }
  void poison() { poisoned_.store(true); }

  // The file path, fixed when the store was opened; reader connections
  // open it without taking the lock.
  const std::string& path() const { return store_.path(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  store::MailStore store_;
};

// For the sync pass and the recording of sent mail: a poisoned lock is the
// internal mail error "Storage busy".
std::expected<StoreLock::Guard, mail::MailError> lock_store(StoreLock& lock);

// For command bodies: a poisoned lock is `INTERNAL` "storage lock".
std::expected<StoreLock::Guard, AppError> lock_store_for_command(StoreLock& lock);

}  // namespace kiv::app
