/*
 * Gathers what the device directory and the environment say about graphics, then decides from
 * those facts alone whether to composite on the GPU. Because probing and deciding are separate,
 * `use_gpu_compositing` gives the same answer for the same `GpuFacts` without touching the system.
 */
#include "app/shell/gpu_acceleration.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "base/text.h"

namespace kiv::shell {
namespace {

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// Mesa's reading of a boolean variable.
bool mesa_true(const std::optional<std::string>& value) {
  if (!value) return false;
  const std::string v = text::ascii_lower(*value);
  return v == "1" || v == "y" || v == "yes" || v == "t" || v == "true";
}

}  // namespace

bool has_usable_render_node(const std::filesystem::path& dri_dir) {
  std::error_code ec;
  // A missing or unreadable directory sets `ec` and ends the loop, so the result is false and not
  // an exception.
  for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->path().filename().string().starts_with("renderD")) continue;
    // Opening the node read-write tests this process's permission, which finding its name would
    // not.
    const int fd = ::open(it->path().c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    ::close(fd);
    return true;
  }
  return false;
}

GpuFacts probe_gpu_facts() {
  GpuFacts facts;
  facts.render_node = has_usable_render_node("/dev/dri");
  facts.libgl_always_software = env_value("LIBGL_ALWAYS_SOFTWARE");
  facts.gallium_driver = env_value("GALLIUM_DRIVER");
  facts.webkit_force_compositing = env_value("WEBKIT_FORCE_COMPOSITING_MODE");
  return facts;
}

// A forced value of "0" does not turn compositing off but falls through to the other checks; an
// empty value forces it on even without a render node.
bool use_gpu_compositing(const GpuFacts& facts) {
  // WebKit reads any value but "0" as the switch being on.
  if (facts.webkit_force_compositing && *facts.webkit_force_compositing != "0") return true;
  if (!facts.render_node || mesa_true(facts.libgl_always_software)) return false;
  const std::string driver = text::ascii_lower(facts.gallium_driver.value_or(""));
  return driver != "llvmpipe" && driver != "softpipe";
}

}  // namespace kiv::shell
