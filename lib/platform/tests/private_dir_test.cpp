/*
 * Drives open_private_directory, make_private_file and make_private_tree against real files in a
 * fresh temporary directory for each test, and reads the resulting modes back from the file
 * system. The directory call returns a descriptor, and the other two calls work relative to that
 * descriptor, so a test opens the directory first and then passes dir->get() on. Errors are
 * checked by kind, so a refusal has to come for the expected reason. Some tests change the umask,
 * which belongs to the whole process, and put it back before their first assertion on the results.
 */
#include "platform/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/servers/temp_dir.h"

namespace kiv::platform {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link would report its own mode and not that of its target. The mask 07777 keeps
// the setuid, setgid and sticky bits, so a comparison with 0700 also shows that those are clear.
// If lstat fails, the zeroed struct gives 0 next to the recorded failure.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

TEST(PrivateDir, CreatesMissingDirectoriesAsOwnerOnlyWhateverTheUmask) {
  kiv::testing::TempDir temp = *kiv::testing::TempDir::create();
  mode_t old_umask = ::umask(0);
  // With a umask of 0 nothing is masked off, so 0700 has to come from the mode the call itself
  // asks for. The trailing slash must not count as one more, empty component.
  auto dir = open_private_directory(temp.path() / "a/b/c/");
  ::umask(0277);
  // A umask of 0277 turns a plain mkdir with 0700 into 0500, and an ordinary user could then not
  // create y inside x. The call therefore has to correct the mode of each new level before it goes
  // deeper.
  auto again = open_private_directory(temp.path() / "x/y");
  ::umask(old_umask);
  // Asserted only now because a failing ASSERT returns from the test, which would leave the
  // changed umask in place for the tests after it.
  ASSERT_TRUE(dir) << dir.error().message;
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(mode_of(temp.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(temp.path() / "a/b/c"), 0700u);
  EXPECT_EQ(mode_of(temp.path() / "x/y"), 0700u);
  // The descriptor is the directory itself.
  struct stat by_fd {
  }, by_path{};
  ASSERT_EQ(::fstat(dir->get(), &by_fd), 0);
  ASSERT_EQ(::stat((temp.path() / "a/b/c").c_str(), &by_path), 0);
  EXPECT_EQ(by_fd.st_ino, by_path.st_ino);
}

TEST(PrivateDir, RefusesWhatIsNotAPrivateDirectoryOfTheUser) {
  kiv::testing::TempDir temp = *kiv::testing::TempDir::create();
  fs::create_directory(temp.path() / "real", temp.path());
  fs::permissions(temp.path() / "real", fs::perms::owner_all);
  // The target is a 0700 directory of the same user, so the link itself is the only ground for a
  // refusal.
  fs::create_directory_symlink(temp.path() / "real", temp.path() / "link");
  std::ofstream(temp.path() / "file") << "x";
  fs::create_directory(temp.path() / "shared");
  fs::permissions(temp.path() / "shared", fs::perms(0750));
  fs::create_directory(temp.path() / "world");
  // 0701 gives others a single search bit and the group nothing, which is already enough for
  // OthersHaveAccess.
  fs::permissions(temp.path() / "world", fs::perms(0701));
  fs::create_directory(temp.path() / "foreign");
  fs::permissions(temp.path() / "foreign", fs::perms(0700));
  // Giving a directory away needs privilege, so an ordinary user skips the NotOwned check below.
  // The mode is 0700, which leaves the owner as the only thing wrong with it.
  bool can_chown = ::chown((temp.path() / "foreign").c_str(), 65534, 65534) == 0;

  struct Case {
    const char* name;
    PrivateDirErrorKind kind;
  };
  // The case with the trailing slash matters because path lookup follows a link when a slash comes
  // after it, even where the last component is otherwise not followed.
  for (const Case& c : {Case{"link", PrivateDirErrorKind::NotDirectory},
                        Case{"link/", PrivateDirErrorKind::NotDirectory},
                        Case{"file", PrivateDirErrorKind::NotDirectory},
                        Case{"shared", PrivateDirErrorKind::OthersHaveAccess},
                        Case{"world", PrivateDirErrorKind::OthersHaveAccess}}) {
    auto dir = open_private_directory(temp.path() / c.name);
    ASSERT_FALSE(dir) << c.name;
    EXPECT_EQ(dir.error().kind, c.kind) << c.name;
  }
  // Existing permissions are never widened or repaired behind the user's back.
  EXPECT_EQ(mode_of(temp.path() / "shared"), 0750u);

  if (can_chown) {
    auto dir = open_private_directory(temp.path() / "foreign");
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().kind, PrivateDirErrorKind::NotOwned);
  }
  // A file where a parent directory should be is the system's error.
  auto below_file = open_private_directory(temp.path() / "file/sub");
  ASSERT_FALSE(below_file);
  // NotDirectory is about the last component. Here the lookup already fails at its parent, so the
  // kind is Os.
  EXPECT_EQ(below_file.error().kind, PrivateDirErrorKind::Os);
  EXPECT_FALSE(below_file.error().message.empty());
}

TEST(PrivateDir, TightenMakesAnExistingDirectoryOfTheUserPrivate) {
  kiv::testing::TempDir temp = *kiv::testing::TempDir::create();
  fs::create_directory(temp.path() / "store");
  fs::permissions(temp.path() / "store", fs::perms(0755));
  // Without Tighten, group or other access is refused, as the 0750 directory in the test above
  // shows. With it the mode goes from 0755 to 0700.
  auto dir = open_private_directory(temp.path() / "store", ExistingAccess::Tighten);
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_EQ(mode_of(temp.path() / "store"), 0700u);
  // Links are still refused, not followed.
  fs::create_directory_symlink(temp.path() / "store", temp.path() / "link");
  // The store is 0700 by now, so there is nothing left to tighten and the refusal rests on the
  // link alone.
  auto link = open_private_directory(temp.path() / "link", ExistingAccess::Tighten);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().kind, PrivateDirErrorKind::NotDirectory);
}

TEST(PrivateDir, PrivateFilesAreTheUsersAlone) {
  kiv::testing::TempDir temp = *kiv::testing::TempDir::create();
  auto dir = open_private_directory(temp.path() / "d");
  ASSERT_TRUE(dir) << dir.error().message;
  mode_t old_umask = ::umask(0);
  // The last argument says whether a missing file is created. With the umask at 0, the mode 0600
  // has to come from the call.
  auto made = make_private_file(dir->get(), "new.db", true);
  ::umask(old_umask);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(mode_of(temp.path() / "d/new.db"), 0600u);
  EXPECT_EQ(fs::file_size(temp.path() / "d/new.db"), 0u);

  std::ofstream(temp.path() / "d/old.db") << "content";
  fs::permissions(temp.path() / "d/old.db", fs::perms(0664));
  ASSERT_TRUE(make_private_file(dir->get(), "old.db", true));
  EXPECT_EQ(mode_of(temp.path() / "d/old.db"), 0600u);
  // The 7 bytes of "content" are still there, so an existing file is narrowed from 0664 to 0600
  // without being truncated.
  EXPECT_EQ(fs::file_size(temp.path() / "d/old.db"), 7u);

  // Missing and not to be created: nothing happens.
  ASSERT_TRUE(make_private_file(dir->get(), "old.db-wal", false));
  EXPECT_FALSE(fs::exists(temp.path() / "d/old.db-wal"));

  std::ofstream(temp.path() / "outside") << "x";
  fs::permissions(temp.path() / "outside", fs::perms(0644));
  fs::create_symlink(temp.path() / "outside", temp.path() / "d/link.db");
  fs::create_directory(temp.path() / "d/dir.db");
  // Opening a fifo can block until the other end is opened, and nobody opens it here. A call that
  // waited would hang the test instead of returning the refusal.
  ASSERT_EQ(::mkfifo((temp.path() / "d/fifo.db").c_str(), 0644), 0);
  for (const char* name : {"link.db", "dir.db", "fifo.db"}) {
    auto refused = make_private_file(dir->get(), name, true);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), std::string(name) + " is not a regular file");
  }
  // A chmod through link.db would have changed this file, so its mode shows that the refusal came
  // before any change.
  EXPECT_EQ(mode_of(temp.path() / "outside"), 0644u);
}

// Only the last component must not be a link. A user may keep the parent data directory elsewhere
// through one, and the missing levels are then created inside its target.
TEST(PrivateDir, LinkedParentDirectoriesAreFollowed) {
  kiv::testing::TempDir temp = *kiv::testing::TempDir::create();
  fs::create_directory(temp.path() / "data");
  fs::create_directory_symlink(temp.path() / "data", temp.path() / "linked-data");
  auto dir = open_private_directory(temp.path() / "linked-data/kiv/credentials");
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_TRUE(fs::is_directory(temp.path() / "data/kiv/credentials"));
}

TEST(PrivateDir, APrivateTreeGivesGroupAndOthersNothingBelowItAndFollowsNoLink) {
  kiv::testing::TempDir temp = *kiv::testing::TempDir::create();
  const fs::path root = temp.path() / "web";
  mode_t old_umask = ::umask(0);
  fs::create_directories(root / "storage/deep/er");
  std::ofstream(root / "hsts-storage.sqlite") << "x";
  std::ofstream(root / "storage/deep/er/local.db") << "x";
  ASSERT_EQ(::mkfifo((root / "storage/fifo").c_str(), 0666), 0);
  std::ofstream(temp.path() / "outside") << "x";
  fs::create_directory(temp.path() / "outside-dir");
  std::ofstream(temp.path() / "outside-dir/file") << "x";
  ::umask(old_umask);
  // Modes are set explicitly, one by one. Each directory keeps all three owner bits, so the
  // entries below it stay reachable for the later chmod calls.
  const struct {
    fs::path path;
    mode_t mode;
  } made[] = {{root / "storage", 0755},
              {root / "storage/deep", 0775},
              {root / "storage/deep/er", 0711},
              {root / "hsts-storage.sqlite", 0644},
              {root / "storage/deep/er/local.db", 0666},
              {root / "storage/fifo", 0622},
              {temp.path() / "outside", 0644},
              {temp.path() / "outside-dir", 0755},
              {temp.path() / "outside-dir/file", 0644}};
  for (const auto& m : made) fs::permissions(m.path, fs::perms(m.mode));
  fs::create_symlink(temp.path() / "outside", root / "storage/link");
  fs::create_directory_symlink(temp.path() / "outside-dir", root / "linked-dir");

  // Opening with Tighten takes care of the root itself, and make_private_tree then handles what
  // lies below the descriptor.
  auto dir = open_private_directory(root, ExistingAccess::Tighten);
  ASSERT_TRUE(dir) << dir.error().message;
  ASSERT_TRUE(make_private_tree(dir->get()));
  EXPECT_EQ(mode_of(root), 0700u);
  // Each mode inside the tree is the old one with the group and other bits cleared: 0775 and 0711
  // become 0700, while 0666 and 0622 become 0600.
  const struct {
    fs::path path;
    mode_t mode;
  } expected[] = {{root / "storage", 0700},
                  {root / "storage/deep", 0700},
                  {root / "storage/deep/er", 0700},
                  {root / "hsts-storage.sqlite", 0600},
                  {root / "storage/deep/er/local.db", 0600},
                  {root / "storage/fifo", 0600},
                  // What the links point at is not the tree's.
                  {temp.path() / "outside", 0644},
                  {temp.path() / "outside-dir", 0755},
                  {temp.path() / "outside-dir/file", 0644}};
  for (const auto& e : expected) EXPECT_EQ(mode_of(e.path), e.mode) << e.path;
  // Owner bits stay as they were; a second pass changes nothing.
  fs::permissions(root / "hsts-storage.sqlite", fs::perms(0444));
  ASSERT_TRUE(make_private_tree(dir->get()));
  // 0444 without the group and other bits is 0400. A pass that simply set files to 0600 would have
  // given the owner a write bit that was not there.
  EXPECT_EQ(mode_of(root / "hsts-storage.sqlite"), 0400u);
}

}  // namespace
}  // namespace kiv::platform
