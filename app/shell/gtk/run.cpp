// The application run on this platform: build the context, initialise GTK
// and hand the main thread to the shell until the application ends.
#include "app/run.h"

#include <EGL/egl.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include "app/app_context.h"
#include "app/shell/generated_context.h"
#include "app/shell/gpu_acceleration.h"
#include "app/shell/gtk/gtk_shell.h"
#include "app/shell/gtk/start_steps.h"
#include "app/shell/web_process_options.h"
#include "platform/resource_dir.h"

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

// The page's console messages on the standard output, for reading the
// page's own start steps and errors without an inspector: "1" for the launch.
bool page_console_requested() {
  const char* flag = std::getenv("KIV_MAIL_PAGE_CONSOLE");
  return flag && std::string_view(flag) == "1";
}

// Without compositing nothing in this process draws with GL, yet WebKit sets
// up EGL here, which loads Mesa's software driver with LLVM (about 50 MB,
// and a tenth of a second before the web process starts). An empty EGL
// vendor list, which the EGL dispatcher reads once per process on its first
// call, leaves WebKit's set-up here without a display, which it does not
// need for pages it gets as shared memory. The list is unset again at once:
// it overrides the vendor directory offered to the web process, and the
// programs the opener starts must not inherit it. GTK's probe is kept out
// with the web process's (`keep_gl_out_of_web_process`). A value the user
// set stays as it is.
class EglKeptOut {
 public:
  explicit EglKeptOut(bool gpu_compositing) {
    if (gpu_compositing) return;
    vendors_off_ = std::getenv("__EGL_VENDOR_LIBRARY_DIRS") == nullptr &&
                   std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES") == nullptr &&
                   setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "", 0) == 0;
    std::optional<std::filesystem::path> vendor_dir;
    if (auto program = platform::current_executable(); program && vendors_off_) {
      vendor_dir = program->parent_path() / "egl";
    }
    shell::keep_gl_out_of_web_process(vendor_dir);
  }
  // Before the list goes: the dispatcher reads it now.
  void settle_egl() const {
    if (vendors_off_) eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  }
  ~EglKeptOut() {
    if (vendors_off_) unsetenv("__EGL_VENDOR_LIBRARY_FILENAMES");
  }
  EglKeptOut(const EglKeptOut&) = delete;
  EglKeptOut& operator=(const EglKeptOut&) = delete;

 private:
  bool vendors_off_ = false;
};

bool open_display(bool gpu_compositing) {
  const EglKeptOut kept_out(gpu_compositing);
  const bool opened = gtk_init_check(nullptr, nullptr);
  kept_out.settle_egl();
  return opened;
}

}  // namespace

int run_application(const AppContext& context, std::span<char*> argv) {
  shell::note_start_step("main");
  shell::set_web_process_options();
  const bool gpu_compositing = shell::use_gpu_compositing(shell::probe_gpu_facts());
  if (!open_display(gpu_compositing)) {
    std::fprintf(stderr, "failed to build KIV Mail: cannot open the display\n");
    return 1;
  }
  shell::note_start_step("display");
  const auto& generated = shell::generated_context();
  shell::ShellOptions options;
  options.allow_automation = automation_requested();
  options.page_console = page_console_requested();
  options.gpu_compositing = gpu_compositing;
  options.links =
      shell::deep_links_from_args(generated, static_cast<int>(argv.size()), argv.data());
  return shell::run_gtk_shell(generated, context, std::move(options),
                              argv.empty() ? "kiv-mail" : argv[0]);
}

}  // namespace kiv::app
