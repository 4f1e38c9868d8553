// A per-user private directory (mode 0700, owned by the effective user),
// opened as a descriptor so that files inside it are reached relative to it
// and never through a path that could be swapped underneath.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "platform/unique_fd.h"

namespace kiv::platform {

enum class PrivateDirErrorKind {
  NotDirectory,      // the path is a file, a symbolic link or another non-directory
  NotOwned,          // owned by another user
  OthersHaveAccess,  // group or others hold any permission bit
  Os,                // the system's text is in the message
};

struct PrivateDirError {
  PrivateDirErrorKind kind;
  std::string message;
};

// Creates `path` and every missing directory above it (new ones with mode
// 0700), then opens `path` itself without following a link and checks that it
// is a directory owned by the effective user with no group or other access.
// Directories above `path` may be links (a linked home or data directory is
// common); only `path` itself must not be.
std::expected<UniqueFd, PrivateDirError> open_private_directory(const std::filesystem::path& path);

}  // namespace kiv::platform
