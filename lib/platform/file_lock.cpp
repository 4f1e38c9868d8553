#include "platform/file_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "platform/os_error.h"

namespace kiv::platform {
namespace {

FileLockError not_regular() { return {FileLockErrorKind::NotRegularFile, {}}; }
FileLockError lock_failure(int error_number) {
  return {FileLockErrorKind::Os, os_error_text(error_number)};
}

// Opens an existing file or creates it; a creation race with another process
// simply retries the open.
std::expected<UniqueFd, FileLockError> open_or_create(int dir_fd, const std::string& name) {
  constexpr int kOpenFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::openat(dir_fd, name.c_str(), kOpenFlags);
    if (fd >= 0) return UniqueFd(fd);
    if (errno == ELOOP || errno == EISDIR) return std::unexpected(not_regular());
    if (errno != ENOENT) return std::unexpected(lock_failure(errno));
    fd = ::openat(dir_fd, name.c_str(), kOpenFlags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      UniqueFd created(fd);
      // The mode passed to openat is reduced by the umask; the lock file's
      // mode must not depend on it.
      if (::fchmod(created.get(), 0600) != 0) return std::unexpected(lock_failure(errno));
      return created;
    }
    if (errno != EEXIST) return std::unexpected(lock_failure(errno));
  }
  return std::unexpected(lock_failure(EAGAIN));
}

}  // namespace

std::expected<FileLock, FileLockError> lock_file_exclusive(int dir_fd, const std::string& name) {
  struct stat info {};
  if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(info.st_mode)) {
    return std::unexpected(not_regular());
  }
  auto fd = open_or_create(dir_fd, name);
  if (!fd) return std::unexpected(fd.error());
  // The name may have been swapped between the inspection and the open.
  if (::fstat(fd->get(), &info) != 0) return std::unexpected(lock_failure(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(not_regular());
  while (::flock(fd->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(lock_failure(errno));
  }
  return FileLock(std::move(*fd));
}

}  // namespace kiv::platform
