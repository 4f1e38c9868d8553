// The desktop application run: window, event loop and setup. Returns the
// process exit code when the application ends.
#pragma once

#include <span>

namespace kiv::app {

int run_application(std::span<char*> argv);

}  // namespace kiv::app
