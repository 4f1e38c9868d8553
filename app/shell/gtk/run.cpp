// The application run on this platform: build the context, initialise GTK
// and hand the main thread to the shell until the application ends.
#include "app/run.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/app_context.h"
#include "app/shell/generated_context.h"
#include "app/shell/gpu_acceleration.h"
#include "app/shell/gtk/gtk_shell.h"
#include "app/shell/gtk/start_steps.h"

// GTK, WebKit and their libraries keep process-long allocations that the
// leak checker of the sanitizer builds would report at exit.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3\nleak:libgdk-3\nleak:libwebkit2gtk\nleak:libjavascriptcoregtk\n"
         "leak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\nleak:libfontconfig\n"
         "leak:libpango\nleak:libcairo\nleak:libgdk_pixbuf\nleak:libayatana\nleak:libdbusmenu\n"
         "leak:libnotify\nleak:libatk\nleak:libatk-bridge\nleak:libepoxy\nleak:libharfbuzz\n";
}

namespace kiv::app {
namespace {

// Remote automation (WebDriver) is for tests only: it needs this variable
// set to "1" for the launch, and WebKit's inspector address on loopback.
bool automation_requested() {
  const char* flag = std::getenv("KIV_MAIL_AUTOMATION");
  const char* server = std::getenv("WEBKIT_INSPECTOR_SERVER");
  return flag && std::string_view(flag) == "1" && server &&
         std::string_view(server).starts_with("127.0.0.1:");
}

// GTK probes GLX as it opens the display, which loads Mesa's driver into
// this process for a GL that nothing here uses when the page is painted
// without compositing. GTK's own switch turns the probe off for that call
// only: unset again at once, so neither WebKit's processes nor the programs
// the opener starts inherit it. A value the user set stays as it is.
bool open_display(bool gpu_compositing) {
  const bool switch_probe_off = !gpu_compositing && std::getenv("GDK_GL") == nullptr;
  if (switch_probe_off) setenv("GDK_GL", "disable", 0);
  const bool opened = gtk_init_check(nullptr, nullptr);
  if (switch_probe_off) unsetenv("GDK_GL");
  return opened;
}

}  // namespace

int run_application(const AppContext& context, std::span<char*> argv) {
  shell::note_start_step("main");
  const bool gpu_compositing = shell::use_gpu_compositing(shell::probe_gpu_facts());
  if (!open_display(gpu_compositing)) {
    std::fprintf(stderr, "failed to build KIV Mail: cannot open the display\n");
    return 1;
  }
  shell::note_start_step("display");
  const auto& generated = shell::generated_context();
  shell::ShellOptions options;
  options.allow_automation = automation_requested();
  options.gpu_compositing = gpu_compositing;
  options.links =
      shell::deep_links_from_args(generated, static_cast<int>(argv.size()), argv.data());
  return shell::run_gtk_shell(generated, context, std::move(options),
                              argv.empty() ? "kiv-mail" : argv[0]);
}

}  // namespace kiv::app
