/*
 * Holds the state that update commands share and turns it into their JSON answer. The status and
 * the prepared installer have separate mutexes, each held only for a single read or change, and
 * readers get copies. Two calls in a row are therefore not one atomic step, and a status and a
 * prepared update read separately may not match. Progress and errors only alter a status that
 * replace_update_status has already stored.
 */
#include "app/updates/update_service.h"

#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace kiv::updates {

std::string_view stage_name(UpdateStage stage) {
  switch (stage) {
    case UpdateStage::Idle:
      return "idle";
    case UpdateStage::Checking:
      return "checking";
    case UpdateStage::Available:
      return "available";
    case UpdateStage::Current:
      return "current";
    case UpdateStage::Unavailable:
      return "unavailable";
    case UpdateStage::Downloading:
      return "downloading";
    case UpdateStage::Verifying:
      return "verifying";
    case UpdateStage::Ready:
      return "ready";
    case UpdateStage::Installing:
      return "installing";
    case UpdateStage::Installed:
      return "installed";
    case UpdateStage::Failed:
      return "failed";
    case UpdateStage::Cancelled:
      return "cancelled";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compiler
  // warnings can point out a stage that was added but not named.
  return "failed";
}

// The system executor ties the channel to no particular event loop, and the capacity of one is
// what merges repeated notifications into a single permit.
CancelSignal::CancelSignal() : permit_(boost::asio::system_executor(), 1) {}

void CancelSignal::notify() {
  // A full channel already holds the one permit.
  (void)permit_.try_send(boost::system::error_code());
}

platform::Task<void> CancelSignal::wait() {
  // Receiving uses up the permit, so the next wait suspends until another notify.
  co_await permit_.async_receive(boost::asio::use_awaitable);
}

UpdateStatus new_update_status(std::string_view current_version, UpdateStage stage) {
  UpdateStatus status;
  status.stage = stage;
  status.currentVersion = std::string(current_version);
  return status;
}

UpdateStatus status_snapshot(UpdateService& service, std::string_view current_version) {
  std::lock_guard lock(service.status_mutex);
  if (service.status) return *service.status;
  // The idle status is built for this answer only and not stored, so progress and error calls
  // still find no status to change.
  return new_update_status(current_version, UpdateStage::Idle);
}

void replace_update_status(UpdateService& service, UpdateStatus status) {
  std::lock_guard lock(service.status_mutex);
  service.status = std::move(status);
}

void set_update_progress(UpdateService& service, UpdateStage stage, std::uint64_t received,
                         std::uint64_t total) {
  std::lock_guard lock(service.status_mutex);
  // Progress without a stored status is discarded. The error code is left as it was, so clearing
  // it takes a separate call to set_update_error.
  if (!service.status) return;
  service.status->stage = stage;
  service.status->receivedBytes = received;
  service.status->totalBytes = total;
}

void set_update_error(UpdateService& service, std::optional<std::string_view> code) {
  std::lock_guard lock(service.status_mutex);
  if (!service.status) return;
  // No code clears the text but leaves the stage alone. "cancelled" sets the Cancelled stage and
  // any other code sets Failed, with the code itself stored in both cases.
  service.status->errorCode = code ? std::string(*code) : std::string();
  if (code)
    service.status->stage = *code == "cancelled" ? UpdateStage::Cancelled : UpdateStage::Failed;
}

std::optional<PreparedUpdate> prepared_copy(UpdateService& service) {
  std::lock_guard lock(service.prepared_mutex);
  return service.prepared;
}

// Passing no value clears the prepared installer.
void set_prepared(UpdateService& service, std::optional<PreparedUpdate> prepared) {
  std::lock_guard lock(service.prepared_mutex);
  service.prepared = std::move(prepared);
}

json::Value status_json(const UpdateStatus& s) {
  json::Value notes = json::Value::array();
  for (const auto& note : s.releaseNotes) notes.push_back(note);
  json::Value out = json::Value::object();
  out["stage"] = std::string(stage_name(s.stage));
  out["currentVersion"] = s.currentVersion;
  out["latestVersion"] = s.latestVersion;
  out["releaseNotes"] = std::move(notes);
  out["downloadUrl"] = s.downloadUrl;
  out["receivedBytes"] = s.receivedBytes;
  out["totalBytes"] = s.totalBytes;
  out["errorCode"] = s.errorCode;
  out["channel"] = s.channel;
  out["installMode"] = s.installMode;
  return out;
}

app::Envelope write_update_status(const UpdateStatus& status) {
  return app::Envelope::success(status_json(status));
}

}  // namespace kiv::updates
