// The application handle as command bodies see it: event emission and the
// shell services they call. The desktop shell and the headless test shell
// implement it.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/services.h"
#include "base/json_value.h"

namespace kiv::app {

// The main window's input focus as the shell answers a query.
enum class WindowFocus { NoWindow, Focused, NotFocused, QueryFailed };

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends `event` with `payload` to the web UI; callable from any thread.
  virtual void emit(std::string_view event, const json::Value& payload) = 0;

  // Hands a URL to the system's default handler for its scheme; the error
  // is the opener's text.
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;

  // Hands a downloaded installer package to the system's installer (the
  // default application for its type), without waiting for it; the path's
  // bytes are used as they are. The error is the opener's text. A handle
  // without an opener refuses.
  virtual std::expected<void, std::string> open_path(const std::filesystem::path& path) {
    (void)path;
    return std::unexpected(std::string("no opener"));
  }

  // Whether the system has an installer for the packages `open_path` takes,
  // asked before a package is downloaded for it. Blocking. A handle
  // without an opener has none.
  virtual bool can_open_packages() { return false; }

  // Asks the event loop to end with `code`; false when the request cannot
  // be delivered (the caller then ends the process itself).
  virtual bool request_exit(int code) {
    (void)code;
    return false;
  }

  // Shows the platform's save dialog offering `suggested_name` (nothing
  // else set) on the main thread, and calls `answer` once, from any
  // thread, with the chosen path or nothing when the user cancelled. A
  // handle without dialogs answers nothing at once.
  using SavePathAnswer = std::move_only_function<void(std::optional<std::filesystem::path>)>;
  virtual void ask_save_path(std::string suggested_name, SavePathAnswer answer) {
    (void)suggested_name;
    answer(std::nullopt);
  }

  // The desktop notification service (callable from any thread, never
  // blocking); none when the application has none, as without a session
  // bus.
  virtual shell::Notifier* notifier() { return nullptr; }

  // Asks the shell whether the main window has the input focus; `answer`
  // is called once, from any thread. A handle without a window answers
  // `NoWindow` at once.
  using FocusAnswer = std::move_only_function<void(WindowFocus)>;
  virtual void ask_main_window_focus(FocusAnswer answer) { answer(WindowFocus::NoWindow); }
};

}  // namespace kiv::app
