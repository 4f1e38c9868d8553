// The store lock: the one mutex around the main store connection. A thread
// that fails (throws) while holding it poisons it for the rest of the
// process, since the connection may then be in the middle of a change.
#pragma once

#include <expected>
#include <string>

#include "app/error.h"
#include "app/poison_lock.h"
#include "mail-core/store/mail_store.h"

namespace kiv::app {

class StoreLock : public PoisonLock<store::MailStore> {
 public:
  explicit StoreLock(store::MailStore store) : PoisonLock(std::move(store)) {}

  // The file path, fixed when the store was opened; reader connections
  // open it without taking the lock.
  const std::string& path() const { return unguarded().path(); }
};

// For the sync pass and the recording of sent mail: a poisoned lock is the
// internal mail error "Storage busy".
std::expected<StoreLock::Guard, mail::MailError> lock_store(StoreLock& lock);

// For command bodies: a poisoned lock is `INTERNAL` "storage lock".
std::expected<StoreLock::Guard, AppError> lock_store_for_command(StoreLock& lock);

}  // namespace kiv::app
