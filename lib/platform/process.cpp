/*
 * Starts a child from an open executable descriptor and hands back a pidfd with the parent's ends
 * of two pipes. spawn_piped prepares pipes, string arrays and a ChildPlan, then vforks; run_child
 * rewires descriptors 0-2 and execs, and a third pipe carries errno back when that fails. The
 * caller then passes the pidfd to wait_for_exit, kill_child and reap_child; a child that has ended
 * stays a zombie until it is reaped. create_memfd, write_all_fd and seal_memfd belong in that
 * order, because a sealed file takes no more writes.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif
#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace kiv::platform {
namespace {

int sys_pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Moves a descriptor above 0-2, so that the child's dup2 onto 0-2 never
// overwrites a source it still needs.
std::expected<UniqueFd, std::string> above_stdio(UniqueFd fd) {
  // With 0-2 closed in the host, pipe2 can hand out 0 or 1; F_DUPFD_CLOEXEC with 3 picks the
  // lowest free number from 3 up.
  if (fd.get() > 2) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(errno_text(errno));
  return UniqueFd(moved);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  auto read = above_stdio(std::move(pipe.read));
  if (!read) return std::unexpected(read.error());
  auto write = above_stdio(std::move(pipe.write));
  if (!write) return std::unexpected(write.error());
  return Pipe{std::move(*read), std::move(*write)};
}

// Everything the vfork child touches is prepared before it runs: it shares
// the parent's memory and may only make system calls.
struct ChildPlan {
  int executable;
  int stdin_read;
  int stdout_write;
  int null_device;
  int report;  // close-on-exec: closed by a successful exec
  char* const* argv;
  char* const* envp;
};

[[noreturn]] void run_child(const ChildPlan& plan) {
  // Handlers of the parent must not run on its stack in here, and the
  // child starts with every signal at its default (an ignored SIGPIPE of
  // the host would survive the exec otherwise).
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  // Only the child's own handler table changes, since vfork shares memory but not signal
  // dispositions or descriptors. Signals that sigaction refuses to query are skipped.
  for (int signo = 1; signo < NSIG; ++signo) {
    struct sigaction current {};
    if (::sigaction(signo, nullptr, &current) == 0 && current.sa_handler != SIG_DFL) {
      ::sigaction(signo, &default_action, nullptr);
    }
  }
  // Signals are unblocked only after the reset above; a pending one would otherwise run a parent's
  // handler in shared memory.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int err = 0;
  // dup2 leaves 0-2 without close-on-exec, so they survive the exec. close_range then only marks
  // the rest instead of closing it, because the executable and the report pipe are still needed
  // until the exec succeeds.
  if (::dup2(plan.stdin_read, 0) < 0 || ::dup2(plan.stdout_write, 1) < 0 ||
      ::dup2(plan.null_device, 2) < 0) {
    err = errno;
  } else if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    err = errno;
  } else {
    ::execveat(plan.executable, "", plan.argv, plan.envp, AT_EMPTY_PATH);
    err = errno;
  }
  (void)!::write(plan.report, &err, sizeof err);
  ::_exit(127);
}

// The pointers borrow from `texts`, so the strings must outlive the array; the closing null is the
// end mark that exec expects.
std::vector<char*> c_strings(std::span<const std::string> texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& text : texts) out.push_back(const_cast<char*>(text.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string errno_text(int code) {
  return std::error_code(code, std::system_category()).message() + " (os error " +
         std::to_string(code) + ")";
}

std::expected<UniqueFd, std::string> create_memfd(std::string_view name) {
  const std::string n(name);
  int fd = ::memfd_create(n.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  // Kernels that don't know MFD_EXEC reject it with EINVAL, so the second try goes without it.
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create(n.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return std::unexpected(errno_text(errno));
  return UniqueFd(fd);
}

std::expected<void, std::string> seal_memfd(int fd) {
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    return std::unexpected(errno_text(errno));
  }
  return {};
}

std::expected<void, std::string> write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    // A short write only moves the view on: 4096 of 10000 bytes written leaves 5904 for the next
    // round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<PipedChild, std::string> spawn_piped(int executable,
                                                   std::span<const std::string> argv,
                                                   std::span<const std::string> env) {
  // A child that dies while the host writes to it must not end the host:
  // the write fails with EPIPE instead.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  auto input = make_pipe();
  if (!input) return std::unexpected(input.error());
  auto output = make_pipe();
  if (!output) return std::unexpected(output.error());
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());
  auto null_device = above_stdio(UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)));
  if (!null_device || !*null_device) {
    return std::unexpected(null_device ? errno_text(errno) : null_device.error());
  }
  auto args = c_strings(argv);
  auto envp = c_strings(env);
  const ChildPlan plan{executable,         input->read.get(),   output->write.get(),
                       null_device->get(), report->write.get(), args.data(),
                       envp.data()};

  // Blocked across the vfork, so that no handler can run in the child before run_child has reset
  // them; the child inherits the full mask and clears it itself.
  sigset_t all, saved;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  const pid_t pid = ::vfork();
  if (pid == 0) run_child(plan);
  const int vfork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return std::unexpected(errno_text(vfork_errno));

  // The parent's copies of the child's ends must go: while one write end of the report pipe is
  // open here, the read below would not see end of file, and the same holds for a later reader of
  // the child's output.
  input->read.reset();
  output->write.reset();
  report->write.reset();
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report->read.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  // A successful exec closes the last write end and the read gives 0; a full int means the exec or
  // its preparation failed, and that child is reaped here.
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(errno_text(child_errno));
  }
  UniqueFd pidfd(sys_pidfd_open(pid));
  // Killing by pid is sound here because the child has not been reaped, so its pid cannot have
  // been reused.
  if (!pidfd) {
    const int err = errno;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(errno_text(err));
  }
  return PipedChild{pid, std::move(pidfd), std::move(input->write), std::move(output->read)};
}

bool wait_for_exit(int pidfd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Recomputed each round, so an interrupted poll does not extend the limit: 500 ms interrupted
    // after 200 leaves 300. It is clamped at 0 because a negative timeout would make poll wait
    // forever.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd fd{pidfd, POLLIN, 0};
    const int rc = ::poll(&fd, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

// The child still has to be reaped afterwards.
void kill_child(int pidfd) { (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0); }

int reap_child(int pidfd) {
  siginfo_t info{};
  int rc;
  while ((rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED)) <
             0 &&
         errno == EINTR) {
  }
  if (rc < 0) return -1;
  // Rebuilds the waitpid layout from siginfo: exit code 3 becomes 768 (3 << 8), while death by
  // signal 9 is plain 9 below.
  if (info.si_code == CLD_EXITED) return (info.si_status & 0xff) << 8;
  return info.si_status & 0x7f;  // killed or dumped: the signal
}

}  // namespace kiv::platform
