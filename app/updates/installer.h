// The launch of a verified installer: verified once more, handed to the
// system's installer, and the program ends 800 ms later.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "app/dispatch/app_handle.h"
#include "app/updates/update_service.h"
#include "platform/async_runtime.h"

namespace kiv::updates {

inline constexpr std::chrono::milliseconds kExitAfterInstall{800};

// Blocking. None when launched; else "integrity_failed", "download_failed"
// or "install_failed". Nothing is opened unless the file verifies.
std::optional<std::string> run_installer(app::AppHandle& app, const PreparedUpdate& prepared);

// Waits 800 ms, then asks the shell to exit with code 0, or ends the
// process with code 0 when the request cannot be delivered.
platform::Task<void> exit_after_install(app::AppHandle& app);

}  // namespace kiv::updates
