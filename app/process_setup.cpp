/*
 * Ignores SIGPIPE, so a write to a closed pipe fails with EPIPE, then configures the allocator
 * before SQLite.
 */
#include "app/process_setup.h"

#include <csignal>

#include "mail-core/store/mail_store.h"
#include "platform/allocator.h"

namespace kiv::app {

void prepare_process() {
  std::signal(SIGPIPE, SIG_IGN);
  platform::configure_allocator();
  store::configure_sqlite_library();
}

}  // namespace kiv::app
