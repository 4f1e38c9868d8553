// What Python's email package (an independent MIME parser) reads from a
// message: decoded headers, the part tree and text contents, as JSON
// (`python_email_view.py` on Debian's /usr/bin/python3).
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/json.h"
#include "tests/support/servers/child_process.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::smtp::testing {

inline json::Value python_view(const std::string& message) {
  auto dir = kiv::testing::TempDir::create("kiv-mime");
  EXPECT_TRUE(dir);
  if (!dir) return json::Value();
  const auto file = *dir / "message.eml";
  std::ofstream(file, std::ios::binary) << message;
  auto result = kiv::testing::run_command(
      {"/usr/bin/python3",
       std::string(KIV_SOURCE_DIR) + "/lib/mail-smtp/tests/python_email_view.py", file.string()},
      {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"});
  EXPECT_TRUE(result);
  if (!result) return json::Value();
  EXPECT_EQ(result->exit_code, 0) << result->output;
  auto v = json::parse_strict(result->output.substr(0, result->output.rfind('}') + 1));
  EXPECT_TRUE(v) << result->output;
  return v ? *v : json::Value();
}

}  // namespace kiv::smtp::testing
