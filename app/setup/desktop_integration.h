// The desktop integration the setup hook installs last: the tray icon with
// its two-item menu, the deep-link listener, and `show_main_window`, which
// all of them lead to.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/shell/desktop_host.h"

namespace kiv::app {

inline constexpr std::string_view kTrayId = "kiv-mail-tray";
inline constexpr std::string_view kTrayOpenItem = "open";
inline constexpr std::string_view kTrayQuitItem = "quit";

// Brings the main window forward: unminimise, show, focus. Nothing when there
// is no main window; the requests' results are not looked at.
void show_main_window(shell::DesktopHost& host);

shell::TraySpec tray_spec();

void on_tray_menu(shell::DesktopHost& host, std::string_view item_id);
void on_tray_icon(shell::DesktopHost& host, const shell::TrayIconEvent& event);

// A payload that is a JSON array of absolute URLs shows the window; anything
// else is dropped silently. The URLs themselves lead nowhere.
void on_deep_link(shell::DesktopHost& host, std::string_view payload);

// Creates the tray icon and registers the deep-link listener; the error is
// the shell's text.
std::expected<void, std::string> install_desktop_integration(shell::DesktopHost& host);

}  // namespace kiv::app
