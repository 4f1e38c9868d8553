#include "platform/private_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os_error.h"

namespace kiv::platform {
namespace {

PrivateDirError failure(PrivateDirErrorKind kind) { return {kind, {}}; }
PrivateDirError os_failure(int error_number) {
  return {PrivateDirErrorKind::Os, os_error_text(error_number)};
}

// mkdir -p with mode 0700 for whatever is missing; an existing component is
// left as it is.
std::expected<bool, PrivateDirError> create_missing(const std::filesystem::path& path) {
  bool created_last = false;
  std::filesystem::path partial;
  for (const auto& component : path) {
    partial /= component;
    if (partial == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), 0700) == 0) {
      created_last = true;
    } else if (errno == EEXIST) {
      created_last = false;
    } else {
      return std::unexpected(os_failure(errno));
    }
  }
  return created_last;
}

}  // namespace

std::expected<UniqueFd, PrivateDirError> open_private_directory(
    const std::filesystem::path& requested) {
  // A trailing slash would make the kernel follow a final link despite
  // O_NOFOLLOW.
  std::filesystem::path path = requested.lexically_normal();
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  auto created = create_missing(path);
  if (!created) return std::unexpected(created.error());

  int raw = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return std::unexpected(failure(PrivateDirErrorKind::NotDirectory));
    }
    return std::unexpected(os_failure(errno));
  }
  UniqueFd fd(raw);
  // A directory we just made got 0700 minus the umask; make it exactly 0700.
  if (*created && ::fchmod(fd.get(), 0700) != 0) return std::unexpected(os_failure(errno));

  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(os_failure(errno));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(failure(PrivateDirErrorKind::NotDirectory));
  if (info.st_uid != ::geteuid()) return std::unexpected(failure(PrivateDirErrorKind::NotOwned));
  if ((info.st_mode & 077) != 0) {
    return std::unexpected(failure(PrivateDirErrorKind::OthersHaveAccess));
  }
  return fd;
}

}  // namespace kiv::platform
