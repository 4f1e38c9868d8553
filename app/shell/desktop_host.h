// What the application asks of the desktop shell it runs in, as one
// interface: managed state, the async runtime, the application handle, the
// main window, the tray, deep links and the exit request. The GTK shell
// implements it; tests use `FakeDesktopHost` (fake_desktop_host.h).
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async_runtime.h"

namespace kiv::app {
// The dispatcher's, above the shell: the host only hands out references.
class AppHandle;
class ManagedState;
}  // namespace kiv::app

namespace kiv::shell {

struct TrayMenuItem {
  std::string id;
  std::string text;
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  std::vector<TrayMenuItem> items;
  // The application's default window icon, when it has one.
  bool use_default_window_icon = true;
  bool menu_on_left_click = false;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Down, Up };

// One event of the tray icon as the shell reports it.
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

struct TrayHandlers {
  std::function<void(std::string_view item_id)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
};

class DesktopHost {
 public:
  virtual ~DesktopHost() = default;

  virtual app::ManagedState& managed() = 0;
  virtual platform::AsyncRuntime& runtime() = 0;
  virtual app::AppHandle& app() = 0;

  // The main window exists (it is created before setup runs).
  virtual bool has_main_window() = 0;
  // Unminimise, show and focus; each request is fire-and-forget. Callable
  // from any thread: the requests run on the main loop in this order.
  virtual void unminimize_main_window() = 0;
  virtual void show_main_window() = 0;
  virtual void focus_main_window() = 0;

  // The icon is kept for the life of the application; the error is the
  // shell's text.
  virtual std::expected<void, std::string> create_tray(const TraySpec& spec,
                                                       TrayHandlers handlers) = 0;

  // Deep-link notifications: the payload is a JSON array of URL strings.
  virtual void listen_deep_links(std::function<void(std::string_view payload)> listener) = 0;

  // Ends the application with `code` once the event loop gets to it; false
  // when the request could not be delivered.
  virtual bool request_exit(int code) = 0;
};

}  // namespace kiv::shell
