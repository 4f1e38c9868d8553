/*
 * Prepares the client and headers for update requests, and runs a blocking transfer against a
 * cancellation and a deadline. The transfer works on the blocking pool and hands its outcome back
 * through a channel, while the coroutine waits for whichever event comes first. Both sides share a
 * lease; once it is dropped, writes made through it are refused, even if the transfer is still
 * running. The network settings are one unlocked process-wide object, so they must be in place
 * before clients are made.
 */
#include "app/updates/update_network.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the coroutines here as
// freed by a mismatched operator delete; the frame's new and delete are
// Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <string_view>
#include <variant>

namespace kiv::updates {
namespace {

UpdateNetworkSettings& settings_slot() {
  static UpdateNetworkSettings settings;
  return settings;
}

using Outcome = std::optional<std::string>;
using DoneChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Outcome)>;

// The branches are plain functions: their arguments live in the coroutine
// frame, unlike a lambda's captures.
platform::Task<void> wait_for_cancel(UpdateService* service) {
  // The flag decides, not the signal: a permit left from an earlier notify only causes another
  // look, and a cancellation requested before this point is seen without waiting.
  while (!service->cancel_requested.load(std::memory_order_acquire)) {
    co_await service->cancel_signal.wait();
  }
}

// Taking the pointer by value keeps the channel alive in this frame while the receive is pending.
platform::Task<Outcome> wait_for_transfer(std::shared_ptr<DoneChannel> done) {
  co_return co_await done->async_receive(boost::asio::use_awaitable);
}

platform::Task<void> wait_for_deadline(std::chrono::steady_clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

void set_update_network_settings(UpdateNetworkSettings settings) {
  settings_slot() = std::move(settings);
}

const UpdateNetworkSettings& update_network_settings() { return settings_slot(); }

void apply_test_update_environment() {
#ifdef KIV_TEST_UPDATE_HOOKS
  const char* map = std::getenv("KIV_TEST_UPDATE_CONNECT_TO");
  if (!map || !*map) return;
  // Works on a copy of the settings in force, so the time limits stay and new entries are added to
  // existing ones.
  UpdateNetworkSettings settings = update_network_settings();
  std::string_view rest(map);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    // Empty entries are skipped: "a,,b" yields "a", then nothing, then "b", where no comma is left
    // and the loop ends.
    if (auto entry = rest.substr(0, comma); !entry.empty()) settings.connect_to.emplace_back(entry);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) settings.ca_file = ca;
  set_update_network_settings(std::move(settings));
#endif
}

std::expected<std::shared_ptr<platform::HttpClient>, std::string> make_update_client(
    std::chrono::milliseconds limit, std::size_t max_body) {
  const auto& settings = update_network_settings();
  platform::HttpClientOptions options;
  // Connecting gets at most 10 s of the limit: a 20 s limit gives 10 s, a 3 s limit gives 3 s.
  options.connect_timeout = std::min(limit, std::chrono::milliseconds(10'000));
  options.read_timeout = limit;
  options.total_timeout = limit;
  options.max_body = max_body;
  options.https_only = true;
  options.environment_proxy = true;
  options.ca_file = settings.ca_file;
  options.connect_to = settings.connect_to;
  return platform::HttpClient::create(std::move(options));
}

std::vector<std::pair<std::string, std::string>> update_headers(
    std::string_view running_version, const std::optional<std::string>& token) {
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("User-Agent",
                       std::string(kUpdateUserAgentPrefix) + std::string(running_version));
  if (token) headers.emplace_back("Authorization", "Bearer " + *token);
  return headers;
}

void TransferLease::write(const std::function<void()>& write) {
  // The lock is held while the callback runs, so drop() waits for a write in progress and none can
  // start after it returns. The callback must not call write() or drop() on the same lease, as the
  // mutex is not recursive.
  std::lock_guard lock(mutex_);
  if (!dropped_.load(std::memory_order_acquire)) write();
}

void TransferLease::drop() {
  std::lock_guard lock(mutex_);
  dropped_.store(true, std::memory_order_release);
}

platform::Task<Outcome> run_guarded_transfer(platform::AsyncRuntime& runtime,
                                             UpdateService& service,
                                             std::chrono::milliseconds limit, Transfer transfer) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Fixed before the transfer is queued, so time spent waiting for a pool thread counts against
  // the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto lease = std::make_shared<TransferLease>();
  // The single slot lets the transfer deliver its outcome without blocking, even when nobody is
  // receiving yet or any more. The pool task shares ownership of channel and lease, so both
  // outlive this coroutine if it returns first.
  auto done = std::make_shared<DoneChannel>(co_await boost::asio::this_coro::executor, 1);
  runtime.spawn_blocking([lease, done, transfer = std::move(transfer)]() mutable {
    Outcome outcome = transfer(*lease);
    (void)done->try_send(boost::system::error_code(), std::move(outcome));
  });
  // The first wait to finish cancels the other two, and the variant's index follows this order: 0
  // cancellation, 1 transfer, 2 deadline.
  auto race = wait_for_cancel(&service) || wait_for_transfer(done) || wait_for_deadline(deadline);
  auto winner = co_await std::move(race);
  // The cancellation is looked at first: a request that stands when the
  // transfer also ends wins.
  const bool cancelled = service.cancel_requested.load(std::memory_order_acquire);
  if (!cancelled && winner.index() == 1) co_return std::get<1>(std::move(winner));
  // Dropping before returning means the caller can record the final status without late progress
  // written through the lease overwriting it.
  lease->drop();
  if (cancelled) co_return std::string("cancelled");
  co_return std::string("download_failed");
}

}  // namespace kiv::updates
