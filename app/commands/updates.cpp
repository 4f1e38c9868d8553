#include "app/commands/updates.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the coroutines here as
// freed by a mismatched operator delete; the frame's new and delete are
// Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <string_view>

#include "app/build_info.h"
#include "app/updates/catalogue.h"
#include "app/updates/installer.h"
#include "app/updates/update_network.h"
#include "app/updates/update_transfer.h"

namespace kiv::app::commands {
namespace {

using updates::UpdateStage;
using updates::UpdateStatus;

// The running program's version as semantic-version text.
std::string_view current_version() { return kAppVersion; }

// No installer for the package type on this system: said before a byte
// is downloaded, and left when one has been set up since.
constexpr std::string_view kInstallerUnavailable = "installer_unavailable";

bool may_download(const UpdateStatus& s) {
  if (s.latestVersion.empty()) return false;
  if (s.stage == UpdateStage::Available || s.stage == UpdateStage::Cancelled) return true;
  return s.stage == UpdateStage::Failed &&
         (s.errorCode == "download_failed" || s.errorCode == "integrity_failed" ||
          s.errorCode == "install_failed" || s.errorCode == kInstallerUnavailable);
}

}  // namespace

platform::Task<Envelope> update_check(AppHandle& app, updates::UpdateService& service,
                                      platform::AsyncRuntime& runtime) {
  (void)app;
  const std::string version(current_version());
  auto guard = updates::OperationGuard::try_take(service.operation_lock);
  if (!guard) co_return updates::write_update_status(updates::status_snapshot(service, version));
  const UpdateStatus before = updates::status_snapshot(service, version);
  if (before.stage == UpdateStage::Ready || before.stage == UpdateStage::Installed) {
    co_return updates::write_update_status(before);
  }
  updates::replace_update_status(service,
                                 updates::new_update_status(version, UpdateStage::Checking));
  // Jobs are named before they are awaited: g++ 12 destroys a closure
  // temporary inside a co_await expression twice.
  auto check = [version] {
    auto checked = updates::check_update_catalogue(version);
    // Packages the service no longer offers are abandoned on disk.
    if (checked && checked->stage == UpdateStage::Available) {
      updates::remove_superseded_packages(checked->packageSha256);
    } else if (checked && checked->stage == UpdateStage::Current) {
      updates::remove_superseded_packages({});
    }
    return checked;
  };
  auto checked = co_await runtime.blocking(std::move(check));
  UpdateStatus result;
  if (checked) {
    result = std::move(*checked);
  } else {
    result = updates::new_update_status(version, UpdateStage::Failed);
    result.errorCode = checked.error();
  }
  updates::replace_update_status(service, result);
  co_return updates::write_update_status(result);
}

platform::Task<Envelope> update_status(AppHandle& app, updates::UpdateService& service) {
  (void)app;
  co_return updates::write_update_status(updates::status_snapshot(service, current_version()));
}

platform::Task<Envelope> update_cancel(updates::UpdateService& service) {
  {
    std::lock_guard lock(service.status_mutex);
    if (service.status && (service.status->stage == UpdateStage::Downloading ||
                           service.status->stage == UpdateStage::Verifying)) {
      (void)service.cancel_requested.exchange(true, std::memory_order_acq_rel);
      service.cancel_signal.notify();
    }
  }
  co_return Envelope::none();
}

platform::Task<Envelope> update_download(AppHandle& app, updates::UpdateService& service,
                                         platform::AsyncRuntime& runtime) {
  const std::string version(current_version());
  auto guard = updates::OperationGuard::try_take(service.operation_lock);
  if (!guard) co_return updates::write_update_status(updates::status_snapshot(service, version));
  const UpdateStatus start = updates::status_snapshot(service, version);
  if (!may_download(start)) co_return updates::write_update_status(start);
  auto ask_installer = [&app] { return app.can_open_packages(); };
  if (!co_await runtime.blocking(std::move(ask_installer))) {
    updates::set_update_error(service, kInstallerUnavailable);
    co_return updates::write_update_status(updates::status_snapshot(service, version));
  }
  (void)service.cancel_requested.exchange(false, std::memory_order_acq_rel);
  updates::set_prepared(service, std::nullopt);
  updates::set_update_progress(service, UpdateStage::Downloading, start.receivedBytes,
                               start.totalBytes);
  updates::set_update_error(service, std::nullopt);
  // A transfer dropped by a cancel or the deadline runs on after this
  // returns, gated by its lease; the service is the shell's, which outlives
  // the runtime's shutdown, and that joins the blocking pool first.
  updates::Transfer transfer = [&service, version](updates::TransferLease& lease) {
    return updates::download_update_package(service, version, lease);
  };
  auto guarded = updates::run_guarded_transfer(
      runtime, service, updates::update_network_settings().guard_limit, std::move(transfer));
  auto outcome = co_await std::move(guarded);
  if (outcome) updates::set_update_error(service, *outcome);
  co_return updates::write_update_status(updates::status_snapshot(service, version));
}

platform::Task<Envelope> update_install(AppHandle& app, updates::UpdateService& service,
                                        platform::AsyncRuntime& runtime) {
  const std::string version(current_version());
  auto guard = updates::OperationGuard::try_take(service.operation_lock);
  if (!guard) co_return updates::write_update_status(updates::status_snapshot(service, version));
  const UpdateStatus s = updates::status_snapshot(service, version);
  if (s.stage != UpdateStage::Ready) co_return updates::write_update_status(s);
  auto prepared = updates::prepared_copy(service);
  if (!prepared) co_return Envelope::failure(AppError("update_not_ready", ""));
  updates::set_update_progress(service, UpdateStage::Installing, prepared->status.packageSize,
                               prepared->status.packageSize);
  auto launch = [&app, prepared = *prepared] { return updates::run_installer(app, prepared); };
  auto launched = co_await runtime.blocking(std::move(launch));
  if (launched) {
    updates::set_update_error(service, *launched);
  } else {
    updates::set_update_progress(service, UpdateStage::Installed, s.totalBytes, s.totalBytes);
    if (s.installMode != "manual") runtime.spawn(updates::exit_after_install(app));
  }
  co_return updates::write_update_status(updates::status_snapshot(service, version));
}

}  // namespace kiv::app::commands
