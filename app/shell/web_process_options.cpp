/*
 * Puts engine and GL settings into this process's environment for the web process to inherit,
 * recording each name it set itself so that the clearing step removes those and leaves the user's
 * values alone.
 */
#include "app/shell/web_process_options.h"

#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace kiv::shell {
namespace {

// The variables this process put there, which it takes out again.
std::vector<std::string> set_here;

void set_unless_present(std::string name, const char* value) {
  // A variable that is present but empty also counts as set by the user.
  if (std::getenv(name.c_str()) != nullptr) return;
  if (setenv(name.c_str(), value, 0) == 0) set_here.push_back(std::move(name));
}

}  // namespace

void set_web_process_options() {
  for (const auto& option : kWebProcessOptions) {
    set_unless_present(std::string(option.name), std::string(option.value).c_str());
  }
}

void keep_gl_out_of_web_process(const std::optional<std::filesystem::path>& vendor_dir) {
  set_unless_present("GDK_GL", "disable");
  std::error_code ec;
  // The error_code overload makes a directory that is missing or cannot be read count as having no
  // file, where the plain one could throw.
  if (vendor_dir && std::filesystem::is_regular_file(*vendor_dir / kEglVendorFile, ec)) {
    set_unless_present("__EGL_VENDOR_LIBRARY_DIRS", vendor_dir->c_str());
  }
}

void clear_web_process_options() {
  for (const std::string& name : set_here) unsetenv(name.c_str());
  set_here.clear();
}

}  // namespace kiv::shell
