/*
 * Starts, watches and ends child processes for the test servers, and runs short commands with
 * their output captured. Both routes launch through spawn_raw with the attributes from
 * prepare_attributes and then hand the pid and its pidfd to a ChildProcess. wait_exit only
 * observes an exit, whose wait status is kept in status_; stop is the one place that reaps. That
 * order matters, because an unreaped leader keeps its pid from being reused, so the group can
 * still be signalled by number.
 */
#include "tests/support/servers/child_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace kiv::testing {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Gives -1 on failure, which callers may pass on as it is: wait_exit then sleeps in short steps
// instead of polling the descriptor.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The pointers refer into `items`, which must outlive the result and stay unchanged. The closing
// nullptr is the end marker that posix_spawn expects for both argv and envp.
std::vector<char*> c_strings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& item : items) out.push_back(const_cast<char*>(item.c_str()));
  out.push_back(nullptr);
  return out;
}

// Owns the posix_spawn attribute objects for one spawn.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Own process group, default signal dispositions and an empty signal mask, so
// the child neither inherits our ignored SIGPIPE nor our terminal's signals.
void prepare_attributes(SpawnSetup& setup) {
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // The signal sets and the group number count only because the matching flags are set below; an
  // attribute without its flag is ignored.
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  // Group 0 means a new group whose id is the child's own pid, which is why stop can signal -pid_.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

std::expected<pid_t, std::string> spawn_raw(const std::vector<std::string>& argv,
                                            const std::vector<std::string>& env,
                                            SpawnSetup& setup) {
  if (argv.empty()) return std::unexpected(std::string("empty command line"));
  auto args = c_strings(argv);
  auto envp = c_strings(env);
  pid_t pid = -1;
  // posix_spawn returns the error number rather than setting errno, so strerror gets rc. It does
  // not search PATH, so argv[0] has to be a path.
  int rc =
      ::posix_spawn(&pid, argv[0].c_str(), &setup.actions, &setup.attr, args.data(), envp.data());
  if (rc != 0) return std::unexpected(fmt::format("spawn {}: {}", argv[0], std::strerror(rc)));
  return pid;
}

// Polls the pidfd until the child exits or the deadline passes. The child is
// left unreaped (WNOWAIT) so its process group id stays reserved until the
// owner has signalled the group.
std::optional<int> wait_exit(pid_t pid, int pidfd, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // With WNOHANG, waitid also returns 0 when nothing has exited yet. The zeroed info then keeps
    // si_pid at 0, which tells that case from a real exit.
    siginfo_t info{};
    int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc == 0 && info.si_pid == pid) {
      // Rebuilds the status word that the W* macros read: exit code 3 becomes 0x300, while death
      // by signal 9 stays 9.
      return info.si_code == CLD_EXITED ? W_EXITCODE(info.si_status, 0) : info.si_status;
    }
    if (rc < 0 && errno != EINTR) return 0;  // not our child any more
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    // Tested after waitid, so a zero timeout still gets one look at the child.
    if (left.count() <= 0) return std::nullopt;
    if (pidfd >= 0) {
      pollfd fd{pidfd, POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(std::min<long>(left.count(), 1000)));
    } else {
      // Without a pidfd there is nothing to wake us, so an exit is noticed up to about 10 ms late.
      std::this_thread::sleep_for(std::min(left, milliseconds(10)));
    }
  }
}

}  // namespace

std::vector<std::string> server_environment(const std::filesystem::path& home) {
  return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8", "LC_ALL=C.UTF-8",
          "HOME=" + home.string()};
}

std::expected<ChildProcess, std::string> ChildProcess::spawn(const SpawnOptions& options) {
  std::vector<std::string> argv;
  if (options.lifetime.count() > 0) {
    // timeout(1) forwards our SIGTERM to the whole group and ends the server
    // by itself once the lifetime is over.
    argv = {"/usr/bin/timeout", "--kill-after=5", std::to_string(options.lifetime.count())};
  }
  // With a lifetime of 900 the command is "/usr/bin/timeout --kill-after=5 900 <server> ...", so
  // pid() is that of timeout and not of the server.
  argv.insert(argv.end(), options.argv.begin(), options.argv.end());

  SpawnSetup setup;
  prepare_attributes(setup);
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::string log = options.log_file.empty() ? "/dev/null" : options.log_file.string();
  posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Must follow the open of stdout, since stderr becomes a copy of whatever descriptor 1 is at
  // that point.
  posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO);
  std::string dir = options.working_dir.string();
  // File actions run in the order they were added, so a relative log path is resolved against the
  // directory before this change.
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, dir.c_str());

  auto pid = spawn_raw(argv, options.env, setup);
  if (!pid) return std::unexpected(pid.error());
  return ChildProcess(*pid, open_pidfd(*pid));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), pidfd_(other.pidfd_), status_(other.status_) {
  // The emptied source has pid -1, so its destructor neither signals nor reaps the child that now
  // belongs here.
  other.pid_ = -1;
  other.pidfd_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is ended and reaped first; overwriting its pid would leave it running
    // with no owner.
    stop();
    pid_ = other.pid_;
    pidfd_ = other.pidfd_;
    status_ = other.status_;
    other.pid_ = -1;
    other.pidfd_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::running() { return pid_ > 0 && !wait_for(milliseconds(0)).has_value(); }

std::optional<int> ChildProcess::wait_for(milliseconds timeout) {
  // Once seen, the status is kept, so later calls answer at once, even after stop has reaped the
  // child.
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  status_ = wait_exit(pid_, pidfd_, timeout);
  return status_;
}

void ChildProcess::stop(milliseconds grace) {
  if (pid_ <= 0) return;
  if (!status_) {
    ::kill(-pid_, SIGTERM);
    // With no grace this is a single look at the child, and SIGKILL follows almost at once.
    wait_for(grace);
  }
  // The leader is not reaped yet, so the group id is still ours: this reaches
  // only stragglers of a server that ignored SIGTERM.
  ::kill(-pid_, SIGKILL);
  // Records the status before waitpid below consumes it; after the reaping it could no longer be
  // asked for.
  if (!status_) wait_for(milliseconds(5000));
  int ignored = 0;
  ::waitpid(pid_, &ignored, 0);
  release();
}

void ChildProcess::release() {
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  pid_ = -1;
}

std::expected<CommandResult, std::string> run_command(const std::vector<std::string>& argv,
                                                      const std::vector<std::string>& env,
                                                      milliseconds timeout,
                                                      const std::filesystem::path& input) {
  const std::string input_path = input.empty() ? std::string("/dev/null") : input.string();
  int pipe_fds[2];
  // Close-on-exec keeps the original pipe ends out of the child. The copies made by dup2 lack the
  // flag, so stdout and stderr survive the exec.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return std::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
  }
  SpawnSetup setup;
  prepare_attributes(setup);
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, input_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, pipe_fds[1], STDERR_FILENO);
  auto pid = spawn_raw(argv, env, setup);
  ::close(pipe_fds[1]);
  if (!pid) {
    ::close(pipe_fds[0]);
    return std::unexpected(pid.error());
  }
  ChildProcess child(*pid, open_pidfd(*pid));

  CommandResult result;
  auto deadline = Clock::now() + timeout;
  bool timed_out = false;
  // Reads until end of file, which comes once no process holds the write end any more. That is why
  // the parent closes its own copy first, and why a background process that inherited the output
  // can keep the loop going until the deadline.
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd fd{pipe_fds[0], POLLIN, 0};
    int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A poll that ran out of time comes back here too; the check at the top of the loop then sets
    // timed_out.
    if (ready <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  if (timed_out) {
    child.stop(milliseconds(0));
    return std::unexpected(
        fmt::format("{} did not finish in {} ms: {}", argv[0], timeout.count(), result.output));
  }
  // End of file only means the output was closed, so the exit itself gets up to five more seconds.
  auto status = child.wait_for(milliseconds(5000));
  // Kills anything left in the group and reaps the command; the status was copied above.
  child.stop(milliseconds(0));
  if (!status) return std::unexpected(fmt::format("{} did not exit", argv[0]));
  result.exit_code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  return result;
}

std::expected<std::string, std::string> run_checked(const std::vector<std::string>& argv,
                                                    const std::vector<std::string>& env,
                                                    milliseconds timeout,
                                                    const std::filesystem::path& input) {
  auto result = run_command(argv, env, timeout, input);
  if (!result) return std::unexpected(result.error());
  if (result->exit_code != 0) {
    return std::unexpected(
        fmt::format("{} exited with {}: {}", argv[0], result->exit_code, result->output));
  }
  return std::move(result->output);
}

}  // namespace kiv::testing
