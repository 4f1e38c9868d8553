// Runs the official draft 2020-12 test suite (required files and
// optional/format) through the validator.
#include <gtest/gtest.h>

#include "kiv-core-tools/json_schema.h"
#include "kiv-core-tools/tests/suite_support.h"

namespace kiv::tools {
namespace {

using testing::expected_failure;
using testing::load_suite;
using testing::needs_remote_document;
using testing::refused_by_design;

// Each group takes one of three paths: refused for a remote reference, refused by design, or
// compiled and run. The two refusal checks must come before the assertion that the schema
// compiled.
TEST(JsonSchemaSuite, EveryCaseOfTheRequiredAndFormatFiles) {
  const auto files = load_suite();
  // Without a minimum count, a missing suite directory could yield no files and a test that passes
  // without checking anything.
  ASSERT_GT(files.size(), 60u) << "suite not found under " << testing::suite_dir();
  size_t passed = 0, refused = 0, known = 0;
  for (const auto& file : files) {
    for (const auto& group : file.groups) {
      const std::string description = group.at("description");
      SCOPED_TRACE(file.name + " / " + description);
      const auto compiled = compile_schema(group.at("schema"));
      if (needs_remote_document(file.name, description)) {
        // A fatal assertion, because the next line reads error(), which needs a failed result.
        ASSERT_FALSE(compiled.has_value());
        EXPECT_EQ(compiled.error().message, kExternalRefsDisabled);
        // Counts the tests inside the group, so that the refused total has the same unit as the
        // passed one.
        refused += group.at("tests").size();
        continue;
      }
      if (refused_by_design(file.name, description) != nullptr) {
        EXPECT_FALSE(compiled.has_value());
        refused += group.at("tests").size();
        continue;
      }
      ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
      for (const auto& test : group.at("tests")) {
        const std::string name = test.at("description");
        const bool expected = test.at("valid");
        const bool actual = compiled->is_valid(test.at("data"));
        // A listed failure must still fail: once the validator gets it right, EXPECT_NE trips and
        // the entry has to be removed from the list.
        if (expected_failure(file.name, description, name) != nullptr) {
          EXPECT_NE(actual, expected) << name << ": listed as an expected failure but passes";
          ++known;
          continue;
        }
        EXPECT_EQ(actual, expected) << name << " data: " << test.at("data").dump();
        if (actual == expected) ++passed;
      }
    }
  }
  std::printf("suite: %zu passed, %zu refused (remote or unknown format), %zu expected failures\n",
              passed, refused, known);
}

}  // namespace
}  // namespace kiv::tools
