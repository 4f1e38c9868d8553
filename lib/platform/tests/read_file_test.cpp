/*
 * Checks that read_file_at returns a regular file's exact bytes, reports a missing name as success
 * without a value, and refuses links, directories and fifos.
 */
#include "platform/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/unique_fd.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::platform {
namespace {

namespace fs = std::filesystem;

TEST(ReadFile, ReadsRegularFilesAndRefusesEverythingElse) {
  kiv::testing::TempDir temp = *kiv::testing::TempDir::create();
  UniqueFd dir(::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY));
  // The explicit length is needed because the constructor without it would stop at the zero byte
  // and keep only "a".
  std::string binary("a\0b\xff", 4);
  std::ofstream(temp.path() / "file", std::ios::binary) << binary;
  std::ofstream(temp.path() / "empty");
  fs::create_symlink(temp.path() / "file", temp.path() / "link");
  fs::create_directory(temp.path() / "dir");
  ASSERT_EQ(::mkfifo((temp.path() / "fifo").c_str(), 0600), 0);

  auto file = read_file_at(dir.get(), "file");
  ASSERT_TRUE(file && *file);
  EXPECT_EQ(**file, binary);
  auto empty = read_file_at(dir.get(), "empty");
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(**empty, "");
  auto missing = read_file_at(dir.get(), "missing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // The fifo has no writer, so a blocking open for reading would hang here instead of being
  // refused.
  for (const char* name : {"link", "dir", "fifo"}) {
    auto refused = read_file_at(dir.get(), name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().kind, ReadFileErrorKind::NotRegularFile) << name;
  }
}

}  // namespace
}  // namespace kiv::platform
