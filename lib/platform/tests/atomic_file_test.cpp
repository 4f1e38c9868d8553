/*
 * Checks atomic replacement of a file from the outside: each test prepares a target in a temporary
 * directory, writes to it, then reads the content, the mode bits and the names left behind. Writes
 * go either through an open directory descriptor plus a name, or through a whole path with a
 * choice of mode. Hooks passed to the writer let a test stop it between the finished temporary and
 * the rename. Both the target and the absence of stray temporaries matter, so the tests look at
 * both.
 */
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/unique_fd.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::platform {
namespace {

namespace fs = std::filesystem;

// Relies on the writer naming its temporaries with a leading ".tmp"; with another prefix the
// checks for an empty result would pass without proving anything.
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(".tmp")) names.push_back(name);
  }
  return names;
}

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_.reset(::open(temp_.path().c_str(), O_RDONLY | O_DIRECTORY)); }
  fs::path at(const char* name) const { return temp_.path() / name; }

  // Declared before dir_, so that the descriptor is destroyed before the directory object it was
  // opened from.
  kiv::testing::TempDir temp_ = *kiv::testing::TempDir::create();
  UniqueFd dir_;
};

TEST_F(AtomicFileTest, ReplacesContentWithAPrivateFileAndLeavesNoTemporary) {
  std::ofstream(at("data")) << "old content that is longer";
  // With a umask of 0 nothing is masked away, so the 0600 found below must be the mode the writer
  // asked for. The old value is put back before the assertions, which may leave the test early.
  mode_t old_umask = ::umask(0);
  auto written = write_file_atomically(dir_.get(), "data", "new");
  ::umask(old_umask);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(kiv::testing::read_file(at("data")).value_or(""), "new");
  struct stat info {};
  ASSERT_EQ(::stat(at("data").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_TRUE(temporaries(temp_.path()).empty());

  ASSERT_TRUE(write_file_atomically(dir_.get(), "fresh", std::string(100000, 'z')));
  EXPECT_EQ(fs::file_size(at("fresh")), 100000u);
}

TEST_F(AtomicFileTest, FailedRenameRemovesTheTemporaryAndKeepsTheTarget) {
  // A plain file cannot be renamed over a directory, so the write gets as far as its last step and
  // fails there.
  fs::create_directory(at("data"));
  std::ofstream(at("data") / "inside") << "kept";
  auto written = write_file_atomically(dir_.get(), "data", "new");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("failed to persist temporary file: ")) << written.error();
  EXPECT_TRUE(temporaries(temp_.path()).empty());
  EXPECT_EQ(kiv::testing::read_file(at("data") / "inside").value_or(""), "kept");
}

TEST_F(AtomicFileTest, ACrashBeforeTheRenameLeavesTheOldContent) {
  std::ofstream(at("data")) << "old";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // _exit skips destructors and test teardown, so the child neither flushes nor cleans up what
    // the parent is about to inspect. Status 42 shows that the hook ran; a write that went past it
    // would end in 0.
    AtomicWriteHooks crash{[] { _exit(42); }, {}};
    (void)write_file_atomically(dir_.get(), "data", "new", &crash);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42);
  EXPECT_EQ(kiv::testing::read_file(at("data")).value_or(""), "old");
  // The flushed temporary is what the crash leaves; the next write still works.
  auto left = temporaries(temp_.path());
  ASSERT_EQ(left.size(), 1u);
  // Ten characters are the prefix ".tmp" (4) and six more that the writer chooses.
  EXPECT_EQ(left[0].size(), 10u);
  EXPECT_EQ(kiv::testing::read_file(temp_.path() / left[0]).value_or(""), "new");
  ASSERT_TRUE(write_file_atomically(dir_.get(), "data", "newer"));
  EXPECT_EQ(kiv::testing::read_file(at("data")).value_or(""), "newer");
}

TEST_F(AtomicFileTest, ALinkAtTheTargetIsReplacedNotFollowed) {
  std::ofstream(at("elsewhere")) << "untouched";
  fs::create_symlink(at("elsewhere"), at("data"));
  ASSERT_TRUE(write_file_atomically(dir_.get(), "data", "new"));
  EXPECT_FALSE(fs::is_symlink(at("data")));
  EXPECT_EQ(kiv::testing::read_file(at("data")).value_or(""), "new");
  EXPECT_EQ(kiv::testing::read_file(at("elsewhere")).value_or(""), "untouched");
}

TEST_F(AtomicFileTest, AUserFileKeepsTheReplacedModeOrTakesTheUmask) {
  std::ofstream(at("kept")) << "old";
  ASSERT_EQ(::chmod(at("kept").c_str(), 0640), 0);
  // A new file gets 0666 & ~022 = 0644, while the existing one keeps its 0640, which this umask
  // would not produce by itself.
  mode_t old_umask = ::umask(022);
  auto replaced = write_path_atomically(at("kept"), "new", nullptr, AtomicFileMode::kUser);
  auto fresh = write_path_atomically(at("fresh"), "new", nullptr, AtomicFileMode::kUser);
  ::umask(old_umask);
  ASSERT_TRUE(replaced) << replaced.error();
  ASSERT_TRUE(fresh) << fresh.error();
  struct stat info {};
  ASSERT_EQ(::stat(at("kept").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat(at("fresh").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(kiv::testing::read_file(at("kept")).value_or(""), "new");
  EXPECT_TRUE(temporaries(temp_.path()).empty());
}

TEST_F(AtomicFileTest, AFailureBeforeTheRenameKeepsTheTargetAndNoTemporary) {
  std::ofstream(at("data")) << "earlier";
  AtomicWriteHooks refuse;
  // The returned text becomes the error of the write unchanged, with no prefix added.
  refuse.fail_before_replace = [] { return std::optional<std::string>("disk full"); };
  auto written = write_path_atomically(at("data"), "later", &refuse, AtomicFileMode::kUser);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "disk full");
  EXPECT_EQ(kiv::testing::read_file(at("data")).value_or(""), "earlier");
  EXPECT_TRUE(temporaries(temp_.path()).empty());
}

TEST_F(AtomicFileTest, AMissingDirectoryIsTheSystemsText) {
  auto written = write_path_atomically(at("missing") / "data", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), std::string(std::strerror(ENOENT)) + " (os error 2)");
  EXPECT_FALSE(fs::exists(at("missing")));
}

}  // namespace
}  // namespace kiv::platform
