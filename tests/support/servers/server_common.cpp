#include "tests/support/servers/server_common.h"

#include <fmt/format.h>

#include <thread>

#include "tests/support/servers/temp_dir.h"

namespace kiv::testing {

std::string log_tail(const std::filesystem::path& log, size_t bytes) {
  auto text = read_file(log);
  if (!text) return "(no log)";
  if (text->size() > bytes) return "..." + text->substr(text->size() - bytes);
  return *text;
}

std::expected<void, std::string> wait_until_ready(ChildProcess& child,
                                                  const std::function<bool()>& ready,
                                                  const std::filesystem::path& log,
                                                  std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ready()) return {};
    if (!child.running()) {
      return std::unexpected(fmt::format("server exited during start-up:\n{}", log_tail(log)));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(
          fmt::format("server not ready after {} ms:\n{}", timeout.count(), log_tail(log)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace kiv::testing
