// Child processes that run an executable held open as a descriptor, with
// two pipes and nothing else inherited, plus sealed memory files to hold
// the bytes such a child runs. A pidfd stands for the child, so waiting
// and killing never race with another process that reuses its pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace kiv::platform {

// An anonymous, executable, close-on-exec memory file that can be sealed.
std::expected<UniqueFd, std::string> create_memfd(std::string_view name);

// No more writes, growing, shrinking or seal changes: the bytes are fixed.
std::expected<void, std::string> seal_memfd(int fd);

// Writes all of `bytes`, retrying short writes and EINTR; the error is the
// system's text.
std::expected<void, std::string> write_all_fd(int fd, std::string_view bytes);

// "<strerror> (os error N)".
std::string errno_text(int code);

struct PipedChild {
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd stdin_write;  // the child's standard input
  UniqueFd stdout_read;  // the child's standard output
};

// Runs `executable` (a descriptor, not a path) with exactly `argv` and
// `env` ("NAME=value"); standard error goes to /dev/null and the child
// holds no descriptor beyond 0-2, every signal at its default. A failed
// exec comes back as its error text, never as a child that exits. From the
// first call on SIGPIPE is ignored in this process, so writing to a child
// that has died fails with EPIPE.
std::expected<PipedChild, std::string> spawn_piped(int executable,
                                                   std::span<const std::string> argv,
                                                   std::span<const std::string> env);

// True when the child has ended within `limit` (it is not reaped).
bool wait_for_exit(int pidfd, std::chrono::milliseconds limit);

// SIGKILL through the pidfd; failures (already ended) are ignored.
void kill_child(int pidfd);

// Waits without a limit until the child has ended and reaps it; answers
// the status as waitpid writes it (WIFSIGNALED, WTERMSIG, …), -1 when the
// child could not be waited for.
int reap_child(int pidfd);

}  // namespace kiv::platform
