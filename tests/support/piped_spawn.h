// A child a test talks to over pipes: explicit arguments and environment,
// its stdin and stdout (and, when asked, stderr) the pipes whose other ends
// the caller gets back and closes. The caller's ends are close-on-exec, so
// no later child inherits them.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace kiv::testing {

struct PipedSpawn {
  pid_t pid = -1;
  int in = -1;   // the child's stdin, to write
  int out = -1;  // the child's stdout, to read
  int err = -1;  // the child's stderr, to read; -1 when it keeps the test's
};

// argv[0] is the program's path; `env` is the whole environment. Nothing
// when a pipe or the spawn fails (every descriptor is closed then).
inline std::optional<PipedSpawn> spawn_piped(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& env,
                                             bool capture_err) {
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  const int count = capture_err ? 3 : 2;
  auto close_all = [&] {
    for (auto& pair : pipes) {
      for (int& fd : pair) {
        if (fd >= 0) close(fd);
        fd = -1;
      }
    }
  };
  for (int k = 0; k < count; ++k) {
    if (pipe2(pipes[k], O_CLOEXEC) != 0) {
      close_all();
      return std::nullopt;
    }
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipes[0][0], 0);
  posix_spawn_file_actions_adddup2(&actions, pipes[1][1], 1);
  if (capture_err) posix_spawn_file_actions_adddup2(&actions, pipes[2][1], 2);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  PipedSpawn child;
  const int rc = posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    close_all();
    return std::nullopt;
  }
  child.in = pipes[0][1];
  child.out = pipes[1][0];
  child.err = pipes[2][0];
  for (int* fd : {&pipes[0][0], &pipes[1][1], &pipes[2][1]}) {
    if (*fd >= 0) close(*fd);
  }
  return child;
}

}  // namespace kiv::testing
