/*
 * Starts a core process, pairs it with a connection and ends it again. spawn_core runs the package
 * checks, starts the sealed copy, hands its pipes and pidfd to the connection and performs the
 * handshake. Every orderly end closes the core's input first and then goes through
 * stop_core_process, which waits, kills if needed and reaps once. Cancelling is the exception: it
 * kills from outside and leaves the reaping to the connection's owner.
 */
#include "mail-ai/corehost/connection.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "mail-ai/corehost/handshake.h"
#include "mail-ai/corehost/wire.h"
#include "platform/process.h"

namespace kiv::ai {
namespace {

std::expected<std::string, std::string> read_manifest(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("read manifest: " + platform::errno_text(errno));
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return std::unexpected("read manifest: " + platform::errno_text(errno));
  return bytes;
}

// The checks in their start order; the result is the sealed copy to run.
std::expected<platform::UniqueFd, std::string> checked_core(const CorePackage& package) {
  auto binary = package.binary ? require_core_file(*package.binary) : locate_core_binary();
  if (!binary) return std::unexpected(binary.error());
  auto manifest_path = locate_core_manifest(*binary);
  if (!manifest_path) return std::unexpected(manifest_path.error());
  auto manifest = read_manifest(*manifest_path);
  if (!manifest) return std::unexpected(manifest.error());
  // The manifest is compared before the binary is read, so a wrong pairing fails without hashing
  // the whole program.
  if (auto ok = read_core_manifest(*manifest, package.pin); !ok) return std::unexpected(ok.error());
  return load_verified_core_reusing(*binary, package.pin);
}

// The lookup fails, for instance, when TMPDIR names no directory; "/tmp" then stands in.
std::string temp_home() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : dir.string();
}

// Returns 0 at end of input. A read interrupted by a signal is repeated, not reported.
std::expected<std::size_t, std::string> read_pipe(int fd, std::span<char> into) {
  for (;;) {
    const ssize_t n = ::read(fd, into.data(), into.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(platform::errno_text(errno));
  }
}

}  // namespace

// The callback holds `this`, so the connection must stay at one address; it cannot be copied and
// is passed on by pointer.
CoreConnection::CoreConnection()
    : reader([this](std::span<char> into) { return read_pipe(reader_fd.get(), into); }) {}

CoreConnection::~CoreConnection() { release_core_connection(*this); }

std::expected<CoreConnectionPtr, std::string> spawn_core(CoreHostConfig config) {
  if (!config.package) return std::unexpected("no core package configured");
  auto executable = checked_core(*config.package);
  if (!executable) return std::unexpected(executable.error());
  // From here on the sealed copy counts: changing the file on disk no longer alters what is
  // started.
  if (config.package->after_verification) config.package->after_verification();

  const std::string argv[] = {std::string(kCoreBinaryName), "--stdio"};
  const std::string env[] = {"HOME=" + temp_home(), "KIV_KEYRING=filevault-only"};
  auto child = platform::spawn_piped(executable->get(), argv, env);
  if (!child) return std::unexpected("spawn core: " + child.error());
  if (!child->stdin_write) return std::unexpected("core stdin unavailable");
  if (!child->stdout_read) return std::unexpected("core stdout unavailable");

  auto connection = std::make_unique<CoreConnection>();
  auto process = std::make_shared<CoreProcess>();
  process->pid = child->pid;
  process->pidfd = std::move(child->pidfd);
  process->exit_grace = config.exit_grace;
  connection->process = std::move(process);
  connection->writer = std::move(child->stdin_write);
  connection->reader_fd = std::move(child->stdout_read);
  // Kept apart because the next line moves config away, while the handshake still needs the pin.
  auto package = config.package;
  connection->host_config = std::make_shared<const CoreHostConfig>(std::move(config));
  // A failed handshake drops the connection: grace period, then the kill.
  if (auto ok = initialize_core(*connection, package->pin); !ok) return std::unexpected(ok.error());
  return connection;
}

// The lock is held through the wait, so a second caller blocks until the first is done, then finds
// `reaped` set and returns. The wait lasts `exit_grace`, taken from the configuration. The pidfd
// stays open for a cancel that may still use it.
void stop_core_process(CoreProcess& process) {
  std::lock_guard lock(process.mutex);
  if (process.reaped || !process.pidfd) return;
  if (!platform::wait_for_exit(process.pidfd.get(), process.exit_grace)) {
    platform::kill_child(process.pidfd.get());
  }
  process.wait_status = platform::reap_child(process.pidfd.get());
  process.reaped = true;
}

// The input is closed before the wait because its end is the core's signal to exit; in the other
// order the full grace period would pass and end in a kill.
void release_core_connection(CoreConnection& connection) {
  {
    std::lock_guard lock(connection.writer_mutex);
    connection.writer.reset();
  }
  if (connection.process) stop_core_process(*connection.process);
  connection.process.reset();
  connection.reader_fd.reset();
}

// The answer to "shutdown" is ignored, as the process is stopped either way. The destructor then
// runs the release again, which finds the writer empty and the process gone.
void shutdown_core(CoreConnectionPtr connection) {
  if (!connection) return;
  NoDomainDispatcher none;
  (void)core_call(*connection, "shutdown", std::nullopt, none);
  {
    std::lock_guard lock(connection->writer_mutex);
    connection->writer.reset();
  }
  if (connection->process) stop_core_process(*connection->process);
  connection.reset();
}

// The flag is set before the lookup, so it stands even when no process is registered. The local
// shared pointer keeps the record, and with it the pidfd, alive after the registration lock is
// dropped.
void cancel_core_execution(ExecutionContext& execution) {
  execution.cancelled->store(true);
  std::shared_ptr<CoreProcess> process;
  {
    std::lock_guard lock(execution.registration);
    process = execution.process.lock();
  }
  // Through the pidfd and without the process lock: a grace period that
  // holds the lock must not delay the kill. The pidfd lives as long as the
  // record, so it never names another process.
  if (process && process->pidfd) platform::kill_child(process->pidfd.get());
}

std::expected<void, std::string> probe_core(CoreHostConfig config) {
  auto connection = spawn_core(std::move(config));
  if (!connection) return std::unexpected(connection.error());
  shutdown_core(std::move(*connection));
  return {};
}

}  // namespace kiv::ai
