// The web process's options: in the environment between the two calls
// only, and never over a value the user set.
#include "app/shell/web_process_options.h"

#include <gtest/gtest.h>

#include "tests/support/servers/temp_dir.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace kiv::shell {
namespace {

std::optional<std::string> env_value(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(WebProcessOptions, SetForTheWebProcessAloneAndTheUsersValueKept) {
  ASSERT_FALSE(kWebProcessOptions.empty());
  for (const auto& option : kWebProcessOptions) {
    const std::string name(option.name);
    SCOPED_TRACE(name);
    ASSERT_EQ(env_value(name), std::nullopt) << "the test's own environment sets it";

    set_web_process_options();
    EXPECT_EQ(env_value(name), std::string(option.value));
    clear_web_process_options();
    EXPECT_EQ(env_value(name), std::nullopt);
    clear_web_process_options();  // a second clear takes out nothing more
    EXPECT_EQ(env_value(name), std::nullopt);

    ASSERT_EQ(setenv(name.c_str(), "users-own", 1), 0);
    set_web_process_options();
    EXPECT_EQ(env_value(name), "users-own");
    clear_web_process_options();
    EXPECT_EQ(env_value(name), "users-own");
    unsetenv(name.c_str());
  }
}

// GTK's GL probe is switched off for the web process, and the EGL vendor is
// offered only where its file is; neither over what the user set, and both
// taken out with the options.
TEST(WebProcessOptions, GlKeptOutAndTheVendorOfferedFromItsDirectoryOnly) {
  constexpr std::string_view kProbe = "GDK_GL";
  constexpr std::string_view kDirs = "__EGL_VENDOR_LIBRARY_DIRS";
  ASSERT_EQ(env_value(kProbe), std::nullopt) << "the test's own environment sets it";
  ASSERT_EQ(env_value(kDirs), std::nullopt) << "the test's own environment sets it";
  auto dir = testing::TempDir::create("kiv-egl-vendor");
  ASSERT_TRUE(dir);

  keep_gl_out_of_web_process(std::nullopt);
  EXPECT_EQ(env_value(kProbe), "disable");
  EXPECT_EQ(env_value(kDirs), std::nullopt);
  clear_web_process_options();
  EXPECT_EQ(env_value(kProbe), std::nullopt);

  keep_gl_out_of_web_process(dir->path());
  EXPECT_EQ(env_value(kDirs), std::nullopt) << "no vendor file there";
  clear_web_process_options();

  ASSERT_TRUE(testing::write_file(dir->path() / kEglVendorFile, "{}"));
  keep_gl_out_of_web_process(dir->path());
  EXPECT_EQ(env_value(kProbe), "disable");
  EXPECT_EQ(env_value(kDirs), dir->path().string());
  clear_web_process_options();
  EXPECT_EQ(env_value(kProbe), std::nullopt);
  EXPECT_EQ(env_value(kDirs), std::nullopt);

  ASSERT_EQ(setenv(std::string(kProbe).c_str(), "users-own", 1), 0);
  ASSERT_EQ(setenv(std::string(kDirs).c_str(), "/users/own", 1), 0);
  keep_gl_out_of_web_process(dir->path());
  EXPECT_EQ(env_value(kProbe), "users-own");
  EXPECT_EQ(env_value(kDirs), "/users/own");
  clear_web_process_options();
  EXPECT_EQ(env_value(kProbe), "users-own");
  EXPECT_EQ(env_value(kDirs), "/users/own");
  unsetenv(std::string(kProbe).c_str());
  unsetenv(std::string(kDirs).c_str());
}

}  // namespace
}  // namespace kiv::shell
