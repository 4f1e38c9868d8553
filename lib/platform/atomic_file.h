// Whole-file replacement that readers observe as either the old or the new
// content, never a mixture: write a fresh temporary file beside the target,
// flush it to disk, rename it over the target.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace kiv::platform {

// Runs after the temporary file is flushed and before the rename; lets tests
// stop a process at the point where a crash hurts most.
struct AtomicWriteHooks {
  std::function<void()> before_replace;
};

// Replaces `name` in the directory `dir_fd` with `bytes`. The temporary file
// is ".tmp" plus six random letters or digits, created exclusively with mode
// 0600 and never through a link. On failure the temporary file is removed and
// the target keeps its previous content. Error texts: "too many temporary
// files exist", "failed to persist temporary file: " + the system's text, or
// the system's text.
std::expected<void, std::string> write_file_atomically(int dir_fd, std::string_view name,
                                                       std::string_view bytes,
                                                       const AtomicWriteHooks* hooks = nullptr);

}  // namespace kiv::platform
