// The application state the setup hook registers: the store connection and
// the handles commands share. Members join as their subsystems are built.
#pragma once

#include "app/store_lock.h"
#include "mail-core/store/mail_store.h"

namespace kiv::app {

struct AppState {
  explicit AppState(store::MailStore main_store) : store(std::move(main_store)) {}

  // The main store connection behind the store lock.
  StoreLock store;
};

}  // namespace kiv::app
