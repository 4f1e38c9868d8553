/*
 * Carries an attachment from its proposed name to a file on disk. The name is cleaned for the
 * dialog, the dialog is awaited through a callback turned into an awaitable, and the bytes are
 * then written by a job on the blocking pool. The steps share no state except a process-wide
 * pointer to write hooks, which each write job reads.
 */
#include "app/dispatch/save_file.h"

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>

#include "base/text.h"

namespace kiv::app {
namespace {

// Not owned: the hooks object must stay alive while a write may still use it.
std::atomic<const platform::AtomicWriteHooks*> g_save_write_hooks{nullptr};

}  // namespace

std::string sanitize_attachment_filename(std::string_view filename) {
  std::string out;
  std::size_t kept = 0;
  std::size_t pos = 0;
  // Dropped characters do not count towards the limit, and the limit is in characters, not bytes:
  // 180 two-byte characters give 360 bytes.
  while (kept < kAttachmentNameChars) {
    const std::size_t start = pos;
    auto c = text::next_char(filename, pos);
    if (!c) break;
    if (*c <= 0x1F || (*c >= 0x7F && *c <= 0x9F) || *c == U'/' || *c == U'\\' || *c == U':') {
      continue;
    }
    // U+FFFD is encoded afresh instead of copying the source bytes it was read from; other
    // characters keep their original bytes.
    if (*c == U'\uFFFD') {
      text::append_utf8(out, *c);
    } else {
      out.append(filename.substr(start, pos - start));
    }
    ++kept;
  }
  return out;
}

std::string proposed_attachment_name(std::string_view filename) {
  std::string cleaned = sanitize_attachment_filename(filename);
  // "." and ".." name the folder itself or its parent, never a new file.
  if (text::is_blank(cleaned) || cleaned == "." || cleaned == "..") {
    return std::string(kFallbackAttachmentName);
  }
  return cleaned;
}

platform::Task<std::optional<std::filesystem::path>> ask_save_path(AppHandle& app,
                                                                   std::string suggested_name) {
  // Taken before the dialog opens, so the callback can post the result back here whichever thread
  // it is called on.
  auto resume_on = co_await boost::asio::this_coro::executor;
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(std::optional<std::filesystem::path>)>(
      [&app, resume_on](auto handler, std::string suggested) mutable {
        app.ask_save_path(
            std::move(suggested), [resume_on, handler = std::move(handler)](
                                      std::optional<std::filesystem::path> chosen) mutable {
              boost::asio::post(
                  resume_on, [handler = std::move(handler), chosen = std::move(chosen)]() mutable {
                    std::move(handler)(std::move(chosen));
                  });
            });
      },
      boost::asio::use_awaitable, std::move(suggested_name));
}

platform::Task<std::expected<std::expected<void, std::string>, std::string>> save_file_atomically(
    platform::AsyncRuntime& runtime, std::filesystem::path path, std::string bytes) {
  using Written = std::expected<std::expected<void, std::string>, std::string>;
  // The job owns the path and bytes, so it does not depend on the caller's copies while it waits
  // for a thread.
  std::move_only_function<Written()> job(
      [path = std::move(path), bytes = std::move(bytes)]() -> Written {
        try {
          // The hooks are read when the job runs, not when it is queued.
          return platform::write_path_atomically(path, bytes, g_save_write_hooks.load(),
                                                 platform::AtomicFileMode::kUser);
        } catch (const std::exception& e) {
          // An exception becomes the outer error, while a failure returned by the write stays in
          // the inner result.
          return std::unexpected(std::string(e.what()));
        }
      });
  co_return co_await runtime.blocking(std::move(job));
}

void set_attachment_write_hooks(const platform::AtomicWriteHooks* hooks) {
  g_save_write_hooks.store(hooks);
}

}  // namespace kiv::app
