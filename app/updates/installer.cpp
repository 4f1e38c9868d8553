/*
 * Checks the prepared package one last time, opens it through the application handle and provides
 * the delayed exit for afterwards.
 */
#include "app/updates/installer.h"

#include <cstdlib>

#include "app/updates/update_transfer.h"

namespace kiv::updates {

std::optional<std::string> run_installer(app::AppHandle& app, const PreparedUpdate& prepared) {
  // Only a Debian package goes to the system's installer on this platform.
  if (prepared.installerPath.extension() != "." + std::string(kPackageExtension)) {
    return std::string("install_failed");
  }
  // The file on disk can change after preparation, so it is verified again right before opening.
  if (auto bad = verify_update_package(prepared.installerPath, prepared.status)) return bad;
  if (!app.open_path(prepared.installerPath)) return std::string("install_failed");
  return std::nullopt;
}

platform::Task<void> exit_after_install(app::AppHandle& app) {
  co_await platform::AsyncRuntime::sleep_for(kExitAfterInstall);
  if (!app.request_exit(0)) std::exit(0);
}

}  // namespace kiv::updates
