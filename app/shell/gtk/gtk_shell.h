// The desktop shell on GTK 3 and WebKitGTK: one GtkApplication (a second
// launch hands its deep link to the running one over D-Bus), the main window
// with its web view, the asset protocol, the script bridge, the tray icon and
// the desktop services. Everything here runs on the main thread unless a
// function says otherwise.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "app/dispatch/app_handle.h"
#include "app/shell/desktop_host.h"
#include "app/shell/generated_context.h"
#include "app/shell/services.h"

namespace kiv::shell {

struct ShellOptions {
  // Only an explicit launch setting turns this on (see run.cpp).
  bool allow_automation = false;
  // The page's console on the standard output (see run.cpp).
  bool page_console = false;
  // Deep links from this process's own command line.
  std::vector<std::string> links;
  // Whether the view composites through GL (use_gpu_compositing), decided
  // once before the display opens.
  bool gpu_compositing = false;
};

class GtkShell;

// Builds and runs the application; returns the process exit code.
int run_gtk_shell(const GeneratedContext& context, const app::AppContext& app_context,
                  ShellOptions options, const char* argv0);

// The URL scheme of the first argument when it is a deep link of ours.
std::vector<std::string> deep_links_from_args(const GeneratedContext& context, int argc,
                                              char** argv);

}  // namespace kiv::shell
