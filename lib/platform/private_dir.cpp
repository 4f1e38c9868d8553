/*
 * Creates and checks directories and files that only the current user may reach. Opening a
 * directory first makes the missing path components, then judges owner and mode on the opened
 * descriptor, which is handed to the caller. The file and tree functions work relative to such a
 * descriptor, so a later rename of the path does not lead them elsewhere. Failures come back as
 * values, with errno turned into text where the system reported one.
 */
#include "platform/private_dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os_error.h"

namespace kiv::platform {
namespace {

PrivateDirError failure(PrivateDirErrorKind kind) { return {kind, {}}; }
PrivateDirError dir_failure(int error_number) {
  return {PrivateDirErrorKind::Os, os_error_text(error_number)};
}

// mkdir -p with mode 0700 for whatever is missing; an existing component is
// left as it is.
std::expected<bool, PrivateDirError> create_missing(const std::filesystem::path& path) {
  // Only the last component's outcome survives the loop: with /a present and b and c missing,
  // /a/b/c gives true; if c is there already, false. The caller uses this to tell its own new
  // directory from one it found.
  bool created_last = false;
  std::filesystem::path partial;
  for (const auto& component : path) {
    partial /= component;
    if (partial == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), 0700) == 0) {
      created_last = true;
    } else if (errno == EEXIST) {
      // EEXIST also stands for a plain file. In the middle of the path the next mkdir then fails
      // with ENOTDIR; at the end the caller's open reports it.
      created_last = false;
    } else {
      return std::unexpected(dir_failure(errno));
    }
  }
  return created_last;
}

// Each level of the walk holds up to three descriptors open, so the depth is bounded. A directory
// found at level 32 still loses its group and other bits but is not listed.
constexpr int kMaxTreeDepth = 32;

std::expected<void, std::string> strip_others_below(int dir_fd, int depth) {
  // The stream owns a descriptor of its own, so `dir_fd` stays the caller's.
  const int listing_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return std::unexpected(os_error_text(errno));
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(listing_fd);
    return std::unexpected(os_error_text(error));
  }
  std::expected<void, std::string> result;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // O_PATH opens a socket or FIFO without touching it; O_NOFOLLOW leaves a
    // link's target alone (the open fails with ELOOP, or gives the link).
    int raw = ::openat(dir_fd, entry->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) {
      if (errno == ENOENT || errno == ELOOP) continue;  // gone meanwhile, or a link
      result = std::unexpected(os_error_text(errno));
      break;
    }
    UniqueFd fd(raw);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
      result = std::unexpected(os_error_text(errno));
      break;
    }
    // Another user's entries are left alone, and their directories are not entered.
    if (S_ISLNK(info.st_mode) || info.st_uid != ::geteuid()) continue;
    if (S_ISDIR(info.st_mode)) {
      UniqueFd dir(
          ::openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!dir) continue;  // replaced meanwhile
      // The mask 07700 keeps the owner and special bits: 0755 becomes 0700, 02750 becomes 02700.
      // This happens before the descent.
      if ((info.st_mode & 077) != 0 && ::fchmod(dir.get(), info.st_mode & 07700) != 0) {
        result = std::unexpected(os_error_text(errno));
        break;
      }
      if (depth < kMaxTreeDepth) {
        result = strip_others_below(dir.get(), depth + 1);
        // Errors leave the loop instead of returning, so that the listing is still closed below.
        if (!result) break;
      }
      continue;
    }
    if ((info.st_mode & 077) == 0) continue;
    // fchmod does not take an O_PATH descriptor; its /proc name does.
    const std::string by_fd = "/proc/self/fd/" + std::to_string(fd.get());
    if (::chmod(by_fd.c_str(), info.st_mode & 07700) != 0) {
      result = std::unexpected(os_error_text(errno));
      break;
    }
  }
  ::closedir(listing);
  return result;
}

}  // namespace

std::string private_dir_error_text(const PrivateDirError& error) {
  switch (error.kind) {
    case PrivateDirErrorKind::NotDirectory:
      return "not a directory";
    case PrivateDirErrorKind::NotOwned:
      return "owned by another user";
    case PrivateDirErrorKind::OthersHaveAccess:
      return "open to other users";
    case PrivateDirErrorKind::Os:
      break;
  }
  return error.message;
}

std::expected<UniqueFd, PrivateDirError> open_private_directory(
    const std::filesystem::path& requested, ExistingAccess existing) {
  // A trailing slash would make the kernel follow a final link despite
  // O_NOFOLLOW.
  std::filesystem::path path = requested.lexically_normal();
  // Normalizing keeps a trailing slash as an empty file name: "a/b/" becomes "a/b" here, while "/"
  // has no relative part and stays.
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  auto created = create_missing(path);
  if (!created) return std::unexpected(created.error());

  int raw = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return std::unexpected(failure(PrivateDirErrorKind::NotDirectory));
    }
    return std::unexpected(dir_failure(errno));
  }
  UniqueFd fd(raw);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(dir_failure(errno));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(failure(PrivateDirErrorKind::NotDirectory));
  if (info.st_uid != ::geteuid()) return std::unexpected(failure(PrivateDirErrorKind::NotOwned));
  // A directory we just made got 0700 minus the umask; make it exactly 0700.
  bool tighten = *created || existing == ExistingAccess::Tighten;
  // An existing 0755 directory is refused unless the caller chose Tighten; an existing 0500 one
  // passes and keeps its mode.
  if ((info.st_mode & 077) != 0 && !tighten) {
    return std::unexpected(failure(PrivateDirErrorKind::OthersHaveAccess));
  }
  if ((info.st_mode & 0777) != 0700 && tighten && ::fchmod(fd.get(), 0700) != 0) {
    return std::unexpected(dir_failure(errno));
  }
  return fd;
}

std::expected<void, std::string> make_private_file(int dir_fd, std::string_view name, bool create) {
  const std::string file(name);
  auto not_regular = [&] { return std::unexpected(file + " is not a regular file"); };
  // O_NONBLOCK: a FIFO in the file's place must not hang the open.
  int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (create ? O_CREAT : 0);
  int raw = ::openat(dir_fd, file.c_str(), flags, 0600);
  if (raw < 0) {
    if (errno == ENOENT && !create) return {};
    // ELOOP is a link, ENXIO a socket, EISDIR a directory met with O_CREAT. Without O_CREAT a
    // directory opens and fails the S_ISREG check instead.
    if (errno == ELOOP || errno == EISDIR || errno == ENXIO) return not_regular();
    return std::unexpected(os_error_text(errno));
  }
  UniqueFd fd(raw);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return not_regular();
  if (info.st_uid != ::geteuid()) return std::unexpected(file + " is owned by another user");
  // Exactly 0600, so an owner's execute bit goes too, unlike in the tree walk.
  if ((info.st_mode & 0777) != 0600 && ::fchmod(fd.get(), 0600) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  return {};
}

// Leaves the mode of `dir_fd` itself unchanged. The first error ends the walk, and entries already
// changed stay changed.
std::expected<void, std::string> make_private_tree(int dir_fd) {
  return strip_others_below(dir_fd, 1);
}

}  // namespace kiv::platform
