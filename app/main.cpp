#include <csignal>
#include <span>

#include "app/entry.h"
#include "mail-core/store/mail_store.h"
#include "platform/allocator.h"

int main(int argc, char** argv) {
  // A closed pipe to a child must be an error value, not the end of us.
  std::signal(SIGPIPE, SIG_IGN);
  kiv::platform::configure_allocator();
  kiv::store::configure_sqlite_library();
  return kiv::app::run_entry(std::span<char*>(argv, static_cast<std::size_t>(argc)));
}
