/*
 * Checks an exclusive lock on a file named relative to a directory descriptor: who is kept out,
 * for how long, and which kinds of file are refused. The fixture probes the lock by opening the
 * file again and trying flock without waiting. That works within one process as well as from a
 * forked child, since flock ties a lock to the open file description and not to the process.
 */
#include "platform/file_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/servers/temp_dir.h"

namespace kiv::platform {
namespace {

namespace fs = std::filesystem;

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_.reset(::open(temp_.path().c_str(), O_RDONLY | O_DIRECTORY)); }

  // Whether a fresh open of the file could take the lock right now.
  bool lock_is_free() {
    // This has to be an open of its own: a duplicate of the holder's descriptor would share its
    // lock, and flock on it would succeed.
    UniqueFd other(::openat(dir_.get(), "test.lock", O_RDWR | O_CLOEXEC));
    EXPECT_TRUE(other);
    if (::flock(other.get(), LOCK_EX | LOCK_NB) == 0) return true;
    EXPECT_EQ(errno, EWOULDBLOCK);
    return false;
  }

  kiv::testing::TempDir temp_ = *kiv::testing::TempDir::create();
  UniqueFd dir_;
};

TEST_F(FileLockTest, CreatesAPrivateFileAndHoldsTheLockUntilDestroyed) {
  // Clearing the umask makes the 0600 below the lock code's own choice. It is restored before the
  // first assertion that could leave the test.
  mode_t old_umask = ::umask(0);
  {
    auto lock = lock_file_exclusive(dir_.get(), "test.lock");
    ::umask(old_umask);
    ASSERT_TRUE(lock) << lock.error().message;
    struct stat info {};
    ASSERT_EQ(::stat((temp_.path() / "test.lock").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // A second open in this very process is excluded, as another thread's
    // would be.
    EXPECT_FALSE(lock_is_free());
  }
  EXPECT_TRUE(lock_is_free());
}

TEST_F(FileLockTest, ExcludesOtherProcessesAndNeverTruncates) {
  std::ofstream(temp_.path() / "test.lock") << "keep";
  auto lock = lock_file_exclusive(dir_.get(), "test.lock");
  ASSERT_TRUE(lock) << lock.error().message;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child inherits the parent's descriptor but probes through a new one, so it meets the lock
  // as a stranger would. It reports through its exit status, 0 meaning locked out.
  if (child == 0) _exit(lock_is_free() ? 1 : 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child could take the lock";
  EXPECT_EQ(fs::file_size(temp_.path() / "test.lock"), 4u);
}

TEST_F(FileLockTest, RefusesLinksAndDirectories) {
  std::ofstream(temp_.path() / "target") << "";
  fs::create_symlink(temp_.path() / "target", temp_.path() / "linked.lock");
  // Opening with O_CREAT through this link would create "missing"; the last check of the test
  // shows that nothing did.
  fs::create_symlink(temp_.path() / "missing", temp_.path() / "dangling.lock");
  fs::create_directory(temp_.path() / "dir.lock");
  for (const char* name : {"linked.lock", "dangling.lock", "dir.lock"}) {
    auto lock = lock_file_exclusive(dir_.get(), name);
    ASSERT_FALSE(lock) << name;
    EXPECT_EQ(lock.error().kind, FileLockErrorKind::NotRegularFile) << name;
  }
  EXPECT_FALSE(fs::exists(temp_.path() / "missing"));
}

}  // namespace
}  // namespace kiv::platform
