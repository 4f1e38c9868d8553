// Whole-file replacement that readers observe as either the old or the new
// content, never a mixture: write a fresh temporary file beside the target,
// flush it to disk, rename it over the target.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::platform {

// Runs after the temporary file is flushed and before the rename; lets tests
// stop a process at the point where a crash hurts most.
struct AtomicWriteHooks {
  std::function<void()> before_replace;
  // Runs at the same point; a text fails the write with it, as a failed
  // rename would.
  std::function<std::optional<std::string>()> fail_before_replace;
};

enum class AtomicFileMode {
  kPrivate,  // 0600, whatever the target had
  kUser,     // a replaced file keeps its mode; a new one 0666 less the umask
};

// Replaces `name` in the directory `dir_fd` with `bytes`. The temporary file
// is ".tmp" plus six random letters or digits, created exclusively (never
// through a link) with the mode that `mode` gives the result. On failure the temporary file is
// removed and the target keeps its previous content. Error texts: "too many temporary files exist",
// "failed to persist temporary file: " + the system's text, or the system's text.
std::expected<void, std::string> write_file_atomically(
    int dir_fd, std::string_view name, std::string_view bytes,
    const AtomicWriteHooks* hooks = nullptr, AtomicFileMode mode = AtomicFileMode::kPrivate);

// The same for a whole path: the directory is the path's parent (the
// current directory for a bare name). A missing directory is the system's
// text for it.
std::expected<void, std::string> write_path_atomically(
    const std::filesystem::path& path, std::string_view bytes,
    const AtomicWriteHooks* hooks = nullptr, AtomicFileMode mode = AtomicFileMode::kPrivate);

}  // namespace kiv::platform
