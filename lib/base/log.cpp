#include "base/log.h"

#include <unistd.h>

#include <mutex>
#include <string>

#include "base/redact.h"

namespace kiv::log {

void line(std::string_view area, std::string_view message) {
  static std::mutex mutex;
  // No secret the program holds reaches a log, whoever echoed it.
  const std::string held = redact::redact_held_secrets(message);
  std::string text;
  text.reserve(area.size() + held.size() + 4);
  text.append("[").append(area).append("] ").append(held).append("\n");
  std::lock_guard lock(mutex);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

}  // namespace kiv::log
