// The desktop application run: window, event loop and setup. Returns the
// process exit code when the application ends.
#pragma once

#include <span>

#include "app/app_context.h"

namespace kiv::app {

// `context` is the one the entry built at start-up.
int run_application(const AppContext& context, std::span<char*> argv);

}  // namespace kiv::app
