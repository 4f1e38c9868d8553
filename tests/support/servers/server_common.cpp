/*
 * Starts server processes for the test fixtures and turns a failed start into an error text that
 * shows what the server logged. start_server makes a single attempt and collects the log ends
 * through log_tail, while launch_with_retries repeats a caller's whole attempt, so each retry can
 * choose its ports again.
 */
#include "tests/support/servers/server_common.h"

#include <fmt/format.h>

#include <thread>

#include "tests/support/servers/temp_dir.h"

namespace kiv::testing {

std::string log_tail(const std::filesystem::path& log, size_t bytes) {
  auto text = read_file(log);
  if (!text) return "(no log)";
  // With the default of 4000, a 5000-byte log gives "..." followed by its bytes 1000 to 4999.
  if (text->size() > bytes) return "..." + text->substr(text->size() - bytes);
  return *text;
}

std::expected<ChildProcess, std::string> start_server(
    const SpawnOptions& spawn, const std::function<bool()>& ready,
    const std::vector<std::filesystem::path>& logs, std::chrono::milliseconds timeout) {
  auto child = ChildProcess::spawn(spawn);
  if (!child) return std::unexpected(child.error());
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string why;
  for (;;) {
    // Readiness is tested before the exit and the deadline, so `ready` is called at least once
    // even with a zero timeout.
    if (ready()) return std::move(*child);
    if (!child->running()) {
      why = "server exited during start-up";
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      why = fmt::format("server not ready after {} ms", timeout.count());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  child->stop();
  // The logs are read after the stop, so they can include what the server wrote while ending.
  for (const auto& log : logs)
    why += fmt::format("\n{}:\n{}", log.filename().string(), log_tail(log));
  return std::unexpected(why);
}

std::expected<void, std::string> launch_with_retries(
    std::string_view server, const std::function<std::expected<void, std::string>()>& launch) {
  std::string last_error;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto launched = launch();
    if (launched) return {};
    // Each failure overwrites the one before, so the caller sees the last attempt's error.
    last_error = launched.error();
  }
  return std::unexpected(fmt::format("{} did not start: {}", server, last_error));
}

std::expected<TestCa, std::string> shared_or_new_ca(const std::optional<TestCa>& shared,
                                                    const std::filesystem::path& dir) {
  if (shared) return *shared;
  return make_test_ca(dir);
}

}  // namespace kiv::testing
