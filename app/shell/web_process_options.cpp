#include "app/shell/web_process_options.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace kiv::shell {
namespace {

// Which of them this process put there.
std::array<bool, kWebProcessOptions.size()> set_here{};

// Set for the display and the web process when painting without GL.
struct GlSwitch {
  const char* name;
  bool set_here = false;
};
std::array<GlSwitch, 2> gl_switches{GlSwitch{"GDK_GL"}, GlSwitch{"__EGL_VENDOR_LIBRARY_DIRS"}};

void set_gl_switch(GlSwitch& gl_switch, const char* value) {
  if (std::getenv(gl_switch.name) != nullptr) return;
  gl_switch.set_here = setenv(gl_switch.name, value, 0) == 0;
}

}  // namespace

void set_web_process_options() {
  for (std::size_t i = 0; i < kWebProcessOptions.size(); ++i) {
    const std::string name(kWebProcessOptions[i].name);
    if (std::getenv(name.c_str()) != nullptr) continue;
    set_here[i] = setenv(name.c_str(), std::string(kWebProcessOptions[i].value).c_str(), 0) == 0;
  }
}

void keep_gl_out_of_web_process(const std::filesystem::path* vendor_dir) {
  set_gl_switch(gl_switches[0], "disable");
  std::error_code ec;
  if (vendor_dir && std::filesystem::is_regular_file(*vendor_dir / kEglVendorFile, ec)) {
    set_gl_switch(gl_switches[1], vendor_dir->c_str());
  }
}

void clear_web_process_options() {
  for (GlSwitch& gl_switch : gl_switches) {
    if (!gl_switch.set_here) continue;
    unsetenv(gl_switch.name);
    gl_switch.set_here = false;
  }
  for (std::size_t i = 0; i < kWebProcessOptions.size(); ++i) {
    if (!set_here[i]) continue;
    unsetenv(std::string(kWebProcessOptions[i].name).c_str());
    set_here[i] = false;
  }
}

}  // namespace kiv::shell
