/*
 * Checks in a single test, because the order matters, that the fixed resource directory starts out
 * null, keeps the first path and rejects a second one.
 */
#include "platform/resource_dir.h"

#include <gtest/gtest.h>

namespace kiv::platform {
namespace {

TEST(ResourceDir, SetOnceThenFixed) {
  auto exe = current_executable();
  ASSERT_TRUE(exe.has_value()) << exe.error();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(fixed_resource_dir(), nullptr);
  EXPECT_TRUE(set_fixed_resource_dir(exe->parent_path()));
  EXPECT_FALSE(set_fixed_resource_dir("/elsewhere"));
  ASSERT_NE(fixed_resource_dir(), nullptr);
  EXPECT_EQ(*fixed_resource_dir(), exe->parent_path());
}

}  // namespace
}  // namespace kiv::platform
