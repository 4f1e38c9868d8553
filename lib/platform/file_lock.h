// Exclusive whole-file locks on a lock file, shared by threads and processes.
//
// flock() rather than fcntl() locks: an flock belongs to the open file
// description, so two opens in one process exclude each other just as two
// processes do, and closing an unrelated descriptor of the same file does not
// drop the lock.
#pragma once

#include <expected>
#include <string>

#include "platform/unique_fd.h"

namespace kiv::platform {

enum class FileLockErrorKind {
  NotRegularFile,  // the name is a directory, a symbolic link or another non-file
  Os,              // opening or locking failed; the message is the system's text
};

struct FileLockError {
  FileLockErrorKind kind;
  std::string message;
};

// Held lock; released when the object is destroyed (its descriptor closes).
class FileLock {
 public:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// Opens `name` inside the directory `dir_fd` for reading and writing without
// following a link, creating it with mode 0600 when missing and never
// truncating it, then waits without limit for an exclusive lock on it.
std::expected<FileLock, FileLockError> lock_file_exclusive(int dir_fd, const std::string& name);

}  // namespace kiv::platform
