// Child processes for test servers: started with posix_spawn and an explicit
// environment, in their own process group, and always ended and reaped by
// their owner. A server is also wrapped in timeout(1) so that it stops on its
// own when the test process dies without cleaning up.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kiv::testing {

struct SpawnOptions {
  std::vector<std::string> argv;      // argv[0] is an absolute path
  std::vector<std::string> env;       // the whole environment, "KEY=value"
  std::filesystem::path log_file;     // stdout and stderr go here; empty means /dev/null
  std::filesystem::path working_dir;  // empty keeps the current one
  // Longest time the child may live; zero means no limit of its own.
  std::chrono::seconds lifetime{900};
};

// The environment test servers get: a fixed PATH, C.UTF-8, and HOME.
std::vector<std::string> server_environment(const std::filesystem::path& home);

class ChildProcess {
 public:
  static std::expected<ChildProcess, std::string> spawn(const SpawnOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // True while the child has not exited.
  bool running();
  // Waits at most `timeout` for the child to exit; returns its wait status.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  // SIGTERM to the group, at most `grace` to exit, SIGKILL to the group,
  // reap. Test servers keep nothing worth a clean shutdown (Dovecot and
  // tinyproxy take a second or two for one), so the default is no grace.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

 private:
  friend std::expected<struct CommandResult, std::string> run_command(
      const std::vector<std::string>&, const std::vector<std::string>&, std::chrono::milliseconds,
      const std::filesystem::path&);
  ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  void release();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> status_;
};

struct CommandResult {
  int exit_code = -1;  // -1 when killed by a signal
  std::string output;  // stdout and stderr together
};

// Runs a command to completion with its output captured, killing it after
// `timeout`. Fails only when it cannot be started or did not finish in time.
// Standard input is `input` (empty: /dev/null).
std::expected<CommandResult, std::string> run_command(
    const std::vector<std::string>& argv, const std::vector<std::string>& env,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(30000),
    const std::filesystem::path& input = {});

// The same, but a non-zero exit is an error carrying the output.
std::expected<std::string, std::string> run_checked(
    const std::vector<std::string>& argv, const std::vector<std::string>& env,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(30000),
    const std::filesystem::path& input = {});

}  // namespace kiv::testing
