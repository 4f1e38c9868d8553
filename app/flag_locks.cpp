#include "app/flag_locks.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the coroutines here as
// freed by a mismatched operator delete; the frame's new and delete are
// Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kiv::app::sync {

using mail::MailError;

std::shared_ptr<AsyncFifoLock> FlagLockTable::mutex_for(std::string_view account_id) {
  auto table = lock();
  if (!table) return nullptr;
  auto found = (*table)->find(account_id);
  if (found == (*table)->end())
    found = (*table)->emplace(std::string(account_id), std::make_shared<AsyncFifoLock>()).first;
  return found->second;
}

platform::Task<std::expected<FlagSyncGuard, MailError>> lock_account_flags(FlagLockTable& table,
                                                                           std::string account_id) {
  std::shared_ptr<AsyncFifoLock> mutex = table.mutex_for(account_id);
  if (!mutex) co_return std::unexpected(MailError::internal("account sync lock"));
  // The lock stays in the table for the life of the process, so the guard
  // may point at it.
  auto acquiring = mutex->acquire();
  AsyncFifoLock::Guard held = co_await std::move(acquiring);
  co_return FlagSyncGuard(std::move(account_id), std::move(held));
}

}  // namespace kiv::app::sync
