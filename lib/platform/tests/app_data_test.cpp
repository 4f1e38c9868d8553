/*
 * Checks app_data_dir against a table of XDG_DATA_HOME and HOME values, applying both variables
 * before each call.
 */
#include "platform/app_data.h"

#include <gtest/gtest.h>

#include "platform/tests/scoped_env.h"

namespace kiv::platform {
namespace {

TEST(AppData, FollowsXdgDataHomeThenHome) {
  struct Case {
    const char* xdg;
    const char* home;
    std::expected<std::filesystem::path, AppDataError> expected;
  };
  // An empty value gives the same result as an unset one: "" with HOME at /home/u yields
  // /home/u/.local/share. A relative XDG_DATA_HOME is an error even when HOME is absolute; there
  // is no fallback.
  const Case cases[] = {
      {"/data", "/home/u", std::filesystem::path("/data")},
      {nullptr, "/home/u", std::filesystem::path("/home/u/.local/share")},
      {"", "/home/u", std::filesystem::path("/home/u/.local/share")},
      {"relative/data", "/home/u", std::unexpected(AppDataError::NotAbsolute)},
      {nullptr, "relative-home", std::unexpected(AppDataError::NotAbsolute)},
      {nullptr, nullptr, std::unexpected(AppDataError::Unset)},
      {"", "", std::unexpected(AppDataError::Unset)},
  };
  for (const Case& c : cases) {
    testing::ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    testing::ScopedEnv home("HOME", c.home);
    EXPECT_EQ(app_data_dir(), c.expected)
        << (c.xdg ? c.xdg : "(unset)") << " / " << (c.home ? c.home : "(unset)");
  }
}

}  // namespace
}  // namespace kiv::platform
