// When the web view composites through GL: the decision over its facts, and
// the render-node probe over directories standing in for /dev/dri.
#include "app/shell/gpu_acceleration.h"

#include <gtest/gtest.h>

#include "tests/support/servers/temp_dir.h"

namespace kiv::shell {
namespace {

// Unset and empty stay different: nullptr becomes nullopt, while "" remains a value that is set.
// The row with an empty value depends on this.
std::optional<std::string> env_text(const char* value) {
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// The environment values: nullptr for unset.
struct GpuCase {
  const char* name;
  bool render_node;
  const char* libgl_always_software;
  const char* gallium_driver;
  const char* webkit_force_compositing;
  bool composite;
};

TEST(GpuAcceleration, CompositesOnlyWithARenderNodeAndNoSoftwareRendering) {
  // The rows fix an order of precedence. A compositing value that is on wins over everything, then
  // software rendering rules GL out, and only then does the render node decide. "1", "TRUE" and
  // "yes" count as on, "0" and empty as off, and the driver's name is matched without case.
  const GpuCase cases[] = {
      {"render node", true, nullptr, nullptr, nullptr, true},
      {"no render node", false, nullptr, nullptr, nullptr, false},
      {"software forced with 1", true, "1", nullptr, nullptr, false},
      {"software forced with TRUE", true, "TRUE", nullptr, nullptr, false},
      {"software forced with yes", true, "yes", nullptr, nullptr, false},
      {"software not forced with 0", true, "0", nullptr, nullptr, true},
      {"software not forced when empty", true, "", nullptr, nullptr, true},
      {"llvmpipe driver", true, nullptr, "llvmpipe", nullptr, false},
      {"softpipe driver", true, nullptr, "Softpipe", nullptr, false},
      {"hardware driver named", true, nullptr, "radeonsi", nullptr, true},
      {"forced by the user without a GPU", false, nullptr, nullptr, "1", true},
      {"forced by the user over software GL", true, "1", nullptr, "yes", true},
      {"not forced with 0", false, nullptr, nullptr, "0", false},
  };
  for (const auto& c : cases) {
    // The facts are built afresh for each row, so no value carries over from the row before.
    GpuFacts facts;
    facts.render_node = c.render_node;
    facts.libgl_always_software = env_text(c.libgl_always_software);
    facts.gallium_driver = env_text(c.gallium_driver);
    facts.webkit_force_compositing = env_text(c.webkit_force_compositing);
    EXPECT_EQ(use_gpu_compositing(facts), c.composite) << c.name;
  }
}

TEST(GpuAcceleration, RenderNodeIsARenderDeviceThatOpensReadWrite) {
  auto dir = testing::TempDir::create("kiv-gpu-probe");
  ASSERT_TRUE(dir) << dir.error();
  const auto dri = dir->path() / "dri";

  // A missing directory is an ordinary no, not an error.
  EXPECT_FALSE(has_usable_render_node(dri)) << "no directory";
  std::filesystem::create_directory(dri);
  EXPECT_FALSE(has_usable_render_node(dri)) << "empty directory";
  // Plain empty files can stand in for devices because the name and the opening decide. This one
  // would open, so only its name rules it out.
  ASSERT_TRUE(testing::write_file(dri / "card0", ""));
  EXPECT_FALSE(has_usable_render_node(dri)) << "a display node only";
  // A directory cannot be opened for writing, not even by root, whereas permission bits would not
  // stop a test run as root.
  std::filesystem::create_directory(dri / "renderD128");
  EXPECT_FALSE(has_usable_render_node(dri)) << "a render node that does not open read-write";
  // The entry that does not open is still there, so one such node must not end the search.
  ASSERT_TRUE(testing::write_file(dri / "renderD129", ""));
  EXPECT_TRUE(has_usable_render_node(dri));
}

}  // namespace
}  // namespace kiv::shell
