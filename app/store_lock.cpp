/*
 * Takes the store lock and turns a failed attempt into the caller's own error type; the guard is
 * moved out, so the lock stays held until the caller drops it.
 */
#include "app/store_lock.h"

namespace kiv::app {

std::expected<StoreLock::Guard, mail::MailError> lock_store(StoreLock& lock) {
  auto guard = lock.lock();
  if (!guard) return std::unexpected(mail::MailError::internal("Storage busy"));
  return std::move(*guard);
}

std::expected<StoreLock::Guard, AppError> lock_store_for_command(StoreLock& lock) {
  auto guard = lock.lock();
  if (!guard) return std::unexpected(AppError("INTERNAL", "storage lock"));
  return std::move(*guard);
}

}  // namespace kiv::app
