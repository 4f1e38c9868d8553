// The desktop application run: window, event loop and setup. Returns the
// process exit code when the application ends.
#pragma once

namespace kiv::app {

int run_application();

}  // namespace kiv::app
