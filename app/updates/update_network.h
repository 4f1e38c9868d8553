// The update traffic's HTTP client and the guarded run of a download: the
// transfer raced against the user's cancellation and an overall limit.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/updates/update_service.h"
#include "platform/async_runtime.h"
#include "platform/http_client.h"

namespace kiv::updates {

// How update traffic is sent. The release program uses the defaults; tests
// send the built-in hosts to a loopback fake and shorten the limits.
struct UpdateNetworkSettings {
  std::vector<std::string> connect_to;  // "HOST:PORT:ADDR:PORT", as the HTTP client takes it
  std::optional<std::filesystem::path> ca_file;
  std::chrono::milliseconds catalogue_limit{20'000};
  std::chrono::milliseconds request_limit{600'000};
  std::chrono::milliseconds guard_limit{900'000};
};

// Set once at start-up, before any update command runs.
void set_update_network_settings(UpdateNetworkSettings settings);
const UpdateNetworkSettings& update_network_settings();

// In test builds: the settings' connect-to entries from
// KIV_TEST_UPDATE_CONNECT_TO (comma-separated) and the CA from
// SSL_CERT_FILE. Release builds read neither.
void apply_test_update_environment();

inline constexpr std::string_view kUpdateUserAgentPrefix = "KIV-Mail-Update/";

// A fresh client: no redirects, HTTPS only, TLS checks on, the
// environment's proxy variables (never the mail proxy), `limit` for the
// whole of each request.
std::expected<std::shared_ptr<platform::HttpClient>, std::string> make_update_client(
    std::chrono::milliseconds limit, std::size_t max_body);

// The request headers every update request carries.
std::vector<std::pair<std::string, std::string>> update_headers(
    std::string_view running_version, const std::optional<std::string>& token);

// What a guarded transfer gets: a flag that turns true when it is dropped
// (its HTTP request stops at the next step) and a gate for every write to
// the service, which refuses once the transfer has been dropped.
class TransferLease {
 public:
  const std::atomic<bool>* dropped_flag() const { return &dropped_; }
  bool dropped() const { return dropped_.load(std::memory_order_acquire); }
  // Runs `write` unless the transfer was dropped; never both at once.
  void write(const std::function<void()>& write);
  void drop();

 private:
  std::mutex mutex_;
  std::atomic<bool> dropped_{false};
};

using Transfer = std::function<std::optional<std::string>(TransferLease&)>;

// Runs `transfer` on the blocking pool and completes with its outcome, with
// "cancelled" once `cancel_requested` is true (looked at first on every
// wake-up), or with "download_failed" when `limit` passes. The loser is
// dropped: a dropped transfer stops where it is, keeps its partial file and
// never writes to the service again.
platform::Task<std::optional<std::string>> run_guarded_transfer(platform::AsyncRuntime& runtime,
                                                                UpdateService& service,
                                                                std::chrono::milliseconds limit,
                                                                Transfer transfer);

}  // namespace kiv::updates
