/*
 * Replaces a file by writing a randomly named sibling, setting its mode, flushing it and renaming
 * it over the target. The path version only opens the parent directory and passes its descriptor
 * on, so every later step names files relative to that one directory. Until the rename the target
 * is untouched, and each failure after the temporary file exists goes through one helper that
 * removes it.
 */
#include "platform/atomic_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <random>
#include <thread>

#include "platform/os_error.h"
#include "platform/random.h"
#include "platform/unique_fd.h"

namespace kiv::platform {
namespace {

constexpr std::string_view kNameAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kMaxNameAttempts = 65536;
// Attempts count from 0, so three names are drawn from the first seed and the reseed comes before
// the fourth.
constexpr int kReseedBeforeAttempt = 3;

// Temporary names only need to be unlikely to collide, not unpredictable: the
// file is created exclusively, so a taken name just costs another draw.
std::mt19937_64& name_generator() {
  // Each thread seeds its own generator on first use, so no lock is needed. A child made by fork
  // inherits the state and draws the same names as its parent until one of them reseeds.
  thread_local std::mt19937_64 generator(
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      std::hash<std::thread::id>{}(std::this_thread::get_id()) ^ static_cast<uint64_t>(::getpid()));
  return generator;
}

void reseed_from_os() {
  std::array<unsigned char, 8> seed{};
  // Without system randomness the old state stays and the caller simply goes on drawing from it.
  if (!fill_random(seed)) return;
  uint64_t value = 0;
  for (unsigned char byte : seed) value = (value << 8) | byte;
  name_generator().seed(value);
}

std::string draw_temporary_name() {
  // Both bounds are inclusive: 62 characters give indexes 0 to 61.
  std::uniform_int_distribution<size_t> pick(0, kNameAlphabet.size() - 1);
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i) name.push_back(kNameAlphabet[pick(name_generator())]);
  return name;
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    // A write may take only part of the bytes: of 10,000 with 4,096 taken, the next call starts at
    // offset 4,096 with 5,904 left.
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

std::expected<void, std::string> write_file_atomically(int dir_fd, std::string_view name,
                                                       std::string_view bytes,
                                                       const AtomicWriteHooks* hooks,
                                                       AtomicFileMode mode) {
  // The system calls need a terminating NUL, which a string_view does not promise.
  const std::string target(name);
  // A user's file created afresh takes 0666 less the umask, which the
  // kernel applies at creation (reading the umask would change it).
  mode_t create_mode = 0600;
  std::optional<mode_t> keep_mode;
  if (mode == AtomicFileMode::kUser) {
    create_mode = 0666;
    struct stat existing {};
    if (::fstatat(dir_fd, target.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(existing.st_mode)) {
      // Drops the file type and keeps the permission, set-id and sticky bits: 0100644 becomes
      // 0644.
      keep_mode = existing.st_mode & 07777;
    }
  }
  std::string temporary;
  UniqueFd fd;
  for (int attempt = 0;; ++attempt) {
    if (attempt == kMaxNameAttempts) return std::unexpected("too many temporary files exist");
    if (attempt == kReseedBeforeAttempt) reseed_from_os();
    temporary = draw_temporary_name();
    int raw = ::openat(dir_fd, temporary.c_str(),
                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, create_mode);
    if (raw >= 0) {
      fd.reset(raw);
      break;
    }
    // Only a taken name is worth another draw; other errors would meet the next name as well.
    if (errno != EEXIST) return std::unexpected(os_error_text(errno));
  }

  // Callers build the message from errno before this body runs, so unlinkat cannot overwrite the
  // error being reported.
  auto fail = [&](std::string message) -> std::expected<void, std::string> {
    ::unlinkat(dir_fd, temporary.c_str(), 0);
    return std::unexpected(std::move(message));
  };
  if (mode == AtomicFileMode::kPrivate) {
    // The creation mode was reduced by the umask; the content is private.
    if (::fchmod(fd.get(), 0600) != 0) return fail(os_error_text(errno));
  } else if (keep_mode && ::fchmod(fd.get(), *keep_mode) != 0) {
    return fail(os_error_text(errno));
  }
  if (auto written = write_all(fd.get(), bytes); !written) return fail(written.error());
  // The data must reach the disk before the rename does, or a crash could leave the target's name
  // on an empty or partial file.
  if (::fsync(fd.get()) != 0) return fail(os_error_text(errno));
  if (hooks != nullptr && hooks->before_replace) hooks->before_replace();
  if (hooks != nullptr && hooks->fail_before_replace) {
    if (auto refused = hooks->fail_before_replace()) return fail(std::move(*refused));
  }
  // Both names lie in the same directory, which lets the rename swap the entry in one step. A
  // symbolic link at the target is itself replaced, not followed.
  if (::renameat(dir_fd, temporary.c_str(), dir_fd, target.c_str()) != 0) {
    return fail("failed to persist temporary file: " + os_error_text(errno));
  }
  return {};
}

std::expected<void, std::string> write_path_atomically(const std::filesystem::path& path,
                                                       std::string_view bytes,
                                                       const AtomicWriteHooks* hooks,
                                                       AtomicFileMode mode) {
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
  // A path that ends in a slash, such as "dir/", names no file and gets the system's text for a
  // directory.
  if (!path.has_filename()) return std::unexpected(os_error_text(EISDIR));
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(os_error_text(errno));
  return write_file_atomically(dir.get(), path.filename().string(), bytes, hooks, mode);
}

}  // namespace kiv::platform
