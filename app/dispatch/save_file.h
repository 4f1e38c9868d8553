// What the attachment commands share: the name the save dialog offers, the
// dialog awaited without holding a worker, and the write of the chosen file beside its target,
// flushed and renamed over it, so a failed write leaves an earlier file
// whole.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatch/app_handle.h"
#include "platform/async_runtime.h"
#include "platform/atomic_file.h"

namespace kiv::app {

inline constexpr std::size_t kAttachmentNameChars = 180;
inline constexpr std::string_view kFallbackAttachmentName = "attachment.bin";

// Control characters, "/", "\\" and ":" dropped, at most 180 characters kept.
std::string sanitize_attachment_filename(std::string_view filename);
// The name a save dialog offers for an attachment: the cleaned name, or
// "attachment.bin" when nothing visible is left or it is "." or "..".
std::string proposed_attachment_name(std::string_view filename);

// The path the user chose, or none when the dialog was cancelled; the
// coroutine resumes on its own executor.
platform::Task<std::optional<std::filesystem::path>> ask_save_path(AppHandle& app,
                                                                   std::string suggested_name);

// Writes `bytes` to `path` on the blocking pool. The outer error: the
// blocking task ended without a result; the inner one: the write's text.
platform::Task<std::expected<std::expected<void, std::string>, std::string>> save_file_atomically(
    platform::AsyncRuntime& runtime, std::filesystem::path path, std::string bytes);

// For tests: runs inside the atomic write of every saved attachment.
void set_attachment_write_hooks(const platform::AtomicWriteHooks* hooks);

}  // namespace kiv::app
