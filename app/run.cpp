#include "app/run.h"

#include "base/log.h"

namespace kiv::app {

// The desktop window is not part of this build yet; say so instead of
// pretending to start.
int run_application() {
  kiv::log::line("kiv-mail", "no window is available in this build");
  return 1;
}

}  // namespace kiv::app
