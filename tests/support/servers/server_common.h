// Pieces the test-server fixtures share.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/servers/child_process.h"
#include "tests/support/servers/test_ca.h"

namespace kiv::testing {

struct MailUser {
  std::string name;
  std::string password;
};

// The last `bytes` of a log file, for failure messages.
std::string log_tail(const std::filesystem::path& log, size_t bytes = 4000);

// Spawns a server and polls `ready` until it holds, the child exits, or
// `timeout` passes; on failure the child is stopped and the error carries the
// ends of `logs`. The bound is for a machine busy with other work (the whole
// suite, builds): there Dovecot's auth process alone took over 15 s to come
// up beside two other starting Dovecots.
std::expected<ChildProcess, std::string> start_server(
    const SpawnOptions& spawn, const std::function<bool()>& ready,
    const std::vector<std::filesystem::path>& logs,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));

// Runs `launch` up to three times: another process may take a free port
// before the server binds it.
std::expected<void, std::string> launch_with_retries(
    std::string_view server, const std::function<std::expected<void, std::string>()>& launch);

// The CA a fixture uses: the shared one when given, else a new one in `dir`.
std::expected<TestCa, std::string> shared_or_new_ca(const std::optional<TestCa>& shared,
                                                    const std::filesystem::path& dir);

}  // namespace kiv::testing
