/*
 * Connects the tray icon, its menu and deep links to the main window. Installation registers
 * callbacks that forward each event to a handler here, and the handlers decide whether to show the
 * window, ask for an exit or do nothing.
 */
#include "app/setup/desktop_integration.h"

#include <boost/url/parse.hpp>
#include <cstdlib>

#include "app/json_text.h"

namespace kiv::app {
namespace {

bool is_absolute_url_list(std::string_view payload) {
  auto value = read_json_value(payload);
  if (!value || !value->is_array()) return false;
  for (const auto& item : *value) {
    if (!item.is_string()) return false;
    if (!boost::urls::parse_uri(item.get_ref<const std::string&>())) return false;
  }
  return true;
}

}  // namespace

void show_main_window(shell::DesktopHost& host) {
  if (!host.has_main_window()) return;
  host.unminimize_main_window();
  host.show_main_window();
  host.focus_main_window();
}

// The menu stays off the left button because on_tray_icon uses that click to show the window.
shell::TraySpec tray_spec() {
  return shell::TraySpec{
      .id = std::string(kTrayId),
      .tooltip = "KIV Mail",
      .items = {{std::string(kTrayOpenItem), "打开 KIV Mail"},
                {std::string(kTrayQuitItem), "退出"}},
      .use_default_window_icon = true,
      .menu_on_left_click = false,
  };
}

// An unknown item id is ignored.
void on_tray_menu(shell::DesktopHost& host, std::string_view item_id) {
  if (item_id == kTrayOpenItem) {
    show_main_window(host);
  } else if (item_id == kTrayQuitItem) {
    // Without a loop to deliver to there is nothing left to clean up.
    if (!host.request_exit(0)) std::exit(0);
  }
}

void on_tray_icon(shell::DesktopHost& host, const shell::TrayIconEvent& event) {
  // Reacting to the release alone keeps one press and release from showing the window twice.
  if (event.kind == shell::TrayIconEvent::Kind::Click && event.button == shell::MouseButton::Left &&
      event.state == shell::ButtonState::Up) {
    show_main_window(host);
  }
}

void on_deep_link(shell::DesktopHost& host, std::string_view payload) {
  if (is_absolute_url_list(payload)) show_main_window(host);
}

std::expected<void, std::string> install_desktop_integration(shell::DesktopHost& host) {
  // The callbacks keep this bare pointer, so the host must outlive them.
  shell::DesktopHost* h = &host;
  shell::TrayHandlers handlers{
      .on_menu = [h](std::string_view id) { on_tray_menu(*h, id); },
      .on_icon = [h](const shell::TrayIconEvent& e) { on_tray_icon(*h, e); },
  };
  // A tray failure returns here, before the deep-link listener is registered.
  if (auto tray = host.create_tray(tray_spec(), std::move(handlers)); !tray) return tray;
  host.listen_deep_links([h](std::string_view payload) { on_deep_link(*h, payload); });
  return {};
}

}  // namespace kiv::app
