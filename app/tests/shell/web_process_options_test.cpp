// The web process's options: in the environment between the two calls
// only, and never over a value the user set.
#include "app/shell/web_process_options.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kiv::shell
