// Pieces the test-server fixtures share.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/servers/child_process.h"

namespace kiv::testing {

struct MailUser {
  std::string name;
  std::string password;
};

// The last `bytes` of a log file, for failure messages.
std::string log_tail(const std::filesystem::path& log, size_t bytes = 4000);

// Polls `ready` until it holds, the child exits, or `timeout` passes. The
// error says which, with the end of the child's log.
std::expected<void, std::string> wait_until_ready(
    ChildProcess& child, const std::function<bool()>& ready, const std::filesystem::path& log,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));

}  // namespace kiv::testing
