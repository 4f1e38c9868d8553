// Whether the web view composites its page through GL. With a GPU that is
// worth it; without one GL means Mesa's software rasteriser, which costs
// the web process about 110 MB and makes scrolling a long list stutter,
// while WebKit's own painting on the CPU is both leaner and smoother.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kiv::shell {

// What the decision looks at; the environment values are nullopt when unset.
struct GpuFacts {
  // A DRM render node (renderD*) this process may open for reading and
  // writing: without one, GL can only be rendered in software.
  bool render_node = false;
  // Mesa asked to render in software, whatever the hardware.
  std::optional<std::string> libgl_always_software;
  std::optional<std::string> gallium_driver;
  // WebKit's own switch: the user asks for compositing whatever we decide.
  std::optional<std::string> webkit_force_compositing;
};

// True when some renderD* in `dri_dir` opens read-write.
bool has_usable_render_node(const std::filesystem::path& dri_dir);

// The facts of this machine and process: /dev/dri and the environment.
GpuFacts probe_gpu_facts();

// Composite through GL only with a usable render node and no software
// rendering forced, unless the user forces WebKit's compositing.
bool use_gpu_compositing(const GpuFacts& facts);

}  // namespace kiv::shell
