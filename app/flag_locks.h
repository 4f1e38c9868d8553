// The per-account asynchronous locks that every flag writer of an account
// takes, kept in the application state beside the store.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "app/async_fifo_lock.h"
#include "app/poison_lock.h"
#include "mail-core/mail_error.h"
#include "platform/async_runtime.h"

namespace kiv::app::sync {

// The held lock of one account; dropping it releases the lock.
class FlagSyncGuard {
 public:
  FlagSyncGuard(std::string account_id, AsyncFifoLock::Guard held)
      : account_id_(std::move(account_id)), held_(std::move(held)) {}
  FlagSyncGuard(FlagSyncGuard&&) noexcept = default;
  FlagSyncGuard& operator=(FlagSyncGuard&&) = delete;
  const std::string& account_id() const { return account_id_; }

 private:
  std::string account_id_;
  AsyncFifoLock::Guard held_;
};

// Account id to its lock; entries are made on first use and kept for the
// life of the process. The table's own mutex is never held while waiting.
using FlagLockMap = std::map<std::string, std::shared_ptr<AsyncFifoLock>, std::less<>>;

class FlagLockTable : public PoisonLock<FlagLockMap> {
 public:
  // Nothing when the table's lock is poisoned.
  std::shared_ptr<AsyncFifoLock> mutex_for(std::string_view account_id);
};

platform::Task<std::expected<FlagSyncGuard, mail::MailError>> lock_account_flags(
    FlagLockTable& table, std::string account_id);

}  // namespace kiv::app::sync
