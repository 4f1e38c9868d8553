// A headless `DesktopHost` for tests: records every request and lets the test
// play the tray, deep links and failures.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/shell/desktop_host.h"

namespace kiv::shell {

// Window, tray, deep-link and exit calls leave their traces in public members, so a test sets the
// knobs first, reads the records afterwards, and plays the desktop by calling the stored handlers
// itself.
class FakeDesktopHost : public DesktopHost {
 public:
  explicit FakeDesktopHost(app::AppHandle& app, platform::AsyncRuntime& runtime)
      : app_(app), runtime_(runtime) {}

  app::ManagedState& managed() override { return managed_; }
  platform::AsyncRuntime& runtime() override { return runtime_; }
  app::AppHandle& app() override { return app_; }

  bool has_main_window() override { return window; }
  void unminimize_main_window() override { requests.push_back("unminimize"); }
  void show_main_window() override { requests.push_back("show"); }
  void focus_main_window() override { requests.push_back("focus"); }

  std::expected<void, std::string> create_tray(const TraySpec& spec,
                                               TrayHandlers handlers) override {
    // Recorded before the failure check, so a refused tray still appears in `requests` while
    // `tray` and `tray_handlers` stay as they were.
    requests.push_back("tray");
    if (tray_error) return std::unexpected(*tray_error);
    tray = spec;
    tray_handlers = std::move(handlers);
    return {};
  }

  void listen_deep_links(std::function<void(std::string_view)> listener) override {
    requests.push_back("deep-link");
    deep_link = std::move(listener);
  }

  // Kept in `exit_code` and not in `requests`; the process goes on running.
  bool request_exit(int code) override {
    exit_code = code;
    return true;
  }

  // Knobs and records.
  bool window = true;
  std::optional<std::string> tray_error;
  std::vector<std::string> requests;
  std::optional<TraySpec> tray;
  TrayHandlers tray_handlers;
  // Empty until `listen_deep_links` has run; calling it earlier throws std::bad_function_call.
  std::function<void(std::string_view)> deep_link;
  std::optional<int> exit_code;

 private:
  // Borrowed, unlike `managed_`: the app and the runtime must outlive the fake.
  app::AppHandle& app_;
  platform::AsyncRuntime& runtime_;
  app::ManagedState managed_;
};

}  // namespace kiv::shell
