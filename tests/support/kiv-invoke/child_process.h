// Runs a program as a child for a test: explicit arguments and environment,
// given stdin, and both output streams captured whole.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/piped_spawn.h"

namespace kiv::testing {

struct ChildResult {
  int exit_code = -1;  // -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// With `while_running`, stdin stays open after the input until the child's
// first line of output; the callback then runs (the child is still up, its
// files open) and stdin is closed.
inline ChildResult run_child(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env, const std::string& input = {},
                             const std::function<void()>& while_running = {}) {
  ChildResult result;
  auto child = spawn_piped(argv, env, true);
  if (!child) return result;
  const pid_t pid = child->pid;
  std::size_t written = 0;
  int in_fd = child->in;
  bool hold_input = static_cast<bool>(while_running);
  if (input.empty() && !hold_input) {
    close(in_fd);
    in_fd = -1;
  }
  int out_fd = child->out, err_fd = child->err;
  char buf[65536];
  while (out_fd >= 0 || err_fd >= 0) {
    bool writing = in_fd >= 0 && written < input.size();
    pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {writing ? in_fd : -1, POLLOUT, 0}};
    if (poll(fds, 3, 30000) <= 0) break;  // a hung child fails the test, not the run
    if (writing && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(in_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n <= 0 || (written == input.size() && !hold_input)) {
        close(in_fd);
        in_fd = -1;
      }
    }
    for (int k = 0; k < 2; ++k) {
      int& fd = k == 0 ? out_fd : err_fd;
      if (fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
        close(fd);
        fd = -1;
      } else {
        (k == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      }
    }
    if (hold_input && (result.out.find('\n') != std::string::npos || out_fd < 0)) {
      hold_input = false;
      if (out_fd >= 0) while_running();
      if (in_fd >= 0) close(in_fd);
      in_fd = -1;
    }
  }
  if (in_fd >= 0) close(in_fd);
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace kiv::testing
