#include "app/shell/web_process_options.h"

#include <cstdlib>
#include <string>

namespace kiv::shell {
namespace {

// Which of them this process put there.
std::array<bool, kWebProcessOptions.size()> set_here{};

}  // namespace

void set_web_process_options() {
  for (std::size_t i = 0; i < kWebProcessOptions.size(); ++i) {
    const std::string name(kWebProcessOptions[i].name);
    if (std::getenv(name.c_str()) != nullptr) continue;
    set_here[i] = setenv(name.c_str(), std::string(kWebProcessOptions[i].value).c_str(), 0) == 0;
  }
}

void clear_web_process_options() {
  for (std::size_t i = 0; i < kWebProcessOptions.size(); ++i) {
    if (!set_here[i]) continue;
    unsetenv(std::string(kWebProcessOptions[i].name).c_str());
    set_here[i] = false;
  }
}

}  // namespace kiv::shell
