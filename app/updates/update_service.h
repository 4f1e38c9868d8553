// The one process-wide record of where the program stands in updating
// itself: the status the update commands answer with, the verified
// installer waiting to be launched, and the cancellation of a transfer.
// Memory only; a new process starts without a status ("idle").
#pragma once

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/envelope.h"
#include "base/json_value.h"
#include "platform/async_runtime.h"

namespace kiv::updates {

enum class UpdateStage {
  Idle,
  Checking,
  Available,
  Current,
  Unavailable,
  Downloading,
  Verifying,
  Ready,
  Installing,
  Installed,
  Failed,
  Cancelled,
};

std::string_view stage_name(UpdateStage stage);

struct UpdateStatus {
  UpdateStage stage = UpdateStage::Idle;
  std::string currentVersion;
  std::string latestVersion;
  std::vector<std::string> releaseNotes;
  std::string downloadUrl;
  std::uint64_t receivedBytes = 0;
  std::uint64_t totalBytes = 0;
  std::string errorCode;
  std::string channel = "stable";
  std::string installMode = "installer";
  // Never serialised: what the package file is verified against. The
  // signature is the detached one the download fetched beside the package.
  std::string packageSha256;
  std::uint64_t packageSize = 0;
  std::string packageSignature;
};

struct PreparedUpdate {
  UpdateStatus status;
  std::filesystem::path installerPath;  // the bytes as made, never re-encoded
};

// A lock that is only ever tried: a check, a download or an installation
// that finds it taken answers the current status instead of waiting. Held
// across suspensions, so it is a flag, not a thread-owned mutex.
class OperationLock {
 public:
  bool try_lock() { return !held_.exchange(true, std::memory_order_acquire); }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

// Holds a taken `OperationLock` until it goes out of scope.
class OperationGuard {
 public:
  static std::optional<OperationGuard> try_take(OperationLock& lock) {
    if (!lock.try_lock()) return std::nullopt;
    return OperationGuard(lock);
  }
  OperationGuard(OperationGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  OperationGuard& operator=(OperationGuard&&) = delete;
  ~OperationGuard() {
    if (lock_) lock_->unlock();
  }

 private:
  explicit OperationGuard(OperationLock& lock) : lock_(&lock) {}
  OperationLock* lock_;
};

// A one-permit notification: `notify` wakes one waiter, or keeps its permit
// for the next wait when nobody waits. Waits can be cancelled.
class CancelSignal {
 public:
  CancelSignal();
  void notify();
  platform::Task<void> wait();

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> permit_;
};

struct UpdateService {
  OperationLock operation_lock;
  std::mutex status_mutex;
  std::optional<UpdateStatus> status;
  std::mutex prepared_mutex;
  std::optional<PreparedUpdate> prepared;
  CancelSignal cancel_signal;
  std::atomic<bool> cancel_requested{false};
};

UpdateStatus new_update_status(std::string_view current_version, UpdateStage stage);
UpdateStatus status_snapshot(UpdateService& service, std::string_view current_version);
void replace_update_status(UpdateService& service, UpdateStatus status);
void set_update_progress(UpdateService& service, UpdateStage stage, std::uint64_t received,
                         std::uint64_t total);
void set_update_error(UpdateService& service, std::optional<std::string_view> code);

std::optional<PreparedUpdate> prepared_copy(UpdateService& service);
void set_prepared(UpdateService& service, std::optional<PreparedUpdate> prepared);

// The ten serialised members in their fixed order; the expected digest and
// size never leave the process.
json::Value status_json(const UpdateStatus& status);
// {"ok":true,"data":<status>}.
app::Envelope write_update_status(const UpdateStatus& status);

}  // namespace kiv::updates
