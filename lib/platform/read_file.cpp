/*
 * Reads a named file whole, checking its type twice: by name before the open and on the descriptor
 * after it. The first check keeps a FIFO or device from being opened at all, and the second covers
 * a name replaced in between. A name that is gone at either lookup gives nullopt, not an error.
 */
#include "platform/read_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace kiv::platform {
namespace {

ReadFileError read_failure(int error_number) {
  return {ReadFileErrorKind::Os, os_error_text(error_number)};
}

}  // namespace

std::expected<std::optional<std::string>, ReadFileError> read_file_at(int dir_fd,
                                                                      const std::string& name) {
  struct stat info {};
  // The link itself is examined, so a dangling one is NotRegularFile rather than absent.
  if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(read_failure(errno));
  }
  if (!S_ISREG(info.st_mode))
    return std::unexpected(ReadFileError{ReadFileErrorKind::NotRegularFile, {}});
  // O_NONBLOCK keeps a FIFO swapped in after the inspection from hanging us.
  int raw =
      ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (raw < 0) {
    if (errno == ENOENT) return std::nullopt;
    // O_NOFOLLOW fails with ELOOP when the name has become a symbolic link.
    if (errno == ELOOP)
      return std::unexpected(ReadFileError{ReadFileErrorKind::NotRegularFile, {}});
    return std::unexpected(read_failure(errno));
  }
  UniqueFd fd(raw);
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(read_failure(errno));
  if (!S_ISREG(info.st_mode))
    return std::unexpected(ReadFileError{ReadFileErrorKind::NotRegularFile, {}});
  std::string content;
  // The size is only a hint: the loop reads until read returns 0, so a file that has grown is read
  // to its end.
  content.reserve(static_cast<size_t>(info.st_size));
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(read_failure(errno));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

}  // namespace kiv::platform
