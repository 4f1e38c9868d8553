// A per-user private directory (mode 0700, owned by the effective user),
// opened as a descriptor so that files inside it are reached relative to it
// and never through a path that could be swapped underneath.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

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

// "not a directory", "owned by another user", "open to other users", or the
// system's text.
std::string private_dir_error_text(const PrivateDirError& error);

// What to do with an existing directory that group or others can reach.
enum class ExistingAccess {
  Refuse,   // OthersHaveAccess: the caller decides (the credential vault)
  Tighten,  // made 0700: a store created before its modes were tightened
};

// Creates `path` and every missing directory above it (new ones with mode
// 0700), then opens `path` itself without following a link and checks that it
// is a directory owned by the effective user with no group or other access.
// Directories above `path` may be links (a linked home or data directory is
// common); only `path` itself must not be.
std::expected<UniqueFd, PrivateDirError> open_private_directory(
    const std::filesystem::path& path, ExistingAccess existing = ExistingAccess::Refuse);

// Makes `name` in the private directory `dir_fd` a regular file of the
// effective user with mode 0600, never through a link: created empty when
// missing and `create` is set, left alone when missing otherwise, tightened
// when group or others hold any bit. Errors: "{name} is not a regular
// file", "{name} is owned by another user", or the system's text.
std::expected<void, std::string> make_private_file(int dir_fd, std::string_view name, bool create);

// Takes every group and other permission bit from what lies below the
// private directory `dir_fd`, directories and files alike, never through a
// link (a link is left as it is, and so is its target): what another program
// made there under a looser umask. Entries of other users, and levels
// deeper than 32, are left alone. Errors: the system's text.
std::expected<void, std::string> make_private_tree(int dir_fd);

}  // namespace kiv::platform
