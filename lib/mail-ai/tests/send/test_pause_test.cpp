// The test trees' pause of a guarded send, as a test drives it: the
// "reached" file appears with the pid, the send stays held until its own or
// the point's release file exists, and unlisted points never hold.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "mail-ai/send/test_pause.h"
#include "tests/support/eventually.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::ai {
namespace {

class TestPause : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = kiv::testing::TempDir::create("kiv-pause");
    ASSERT_TRUE(dir) << dir.error();
    dir_.emplace(std::move(*dir));
    ::setenv("KIV_TEST_PAUSE_AT", "after-claim,before-send", 1);
    ::setenv("KIV_TEST_PAUSE_DIR", dir_->path().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KIV_TEST_PAUSE_AT");
    ::unsetenv("KIV_TEST_PAUSE_DIR");
  }
  std::filesystem::path path(const std::string& name) const { return *dir_ / name; }
  void touch(const std::string& name) const { std::ofstream(path(name)) << ""; }

  // Holds one send at `point` and lets it go through `release`.
  void hold_and_release(std::string_view point, const std::string& release) {
    std::atomic<bool> done = false;
    std::thread send([&] {
      hold_at_test_pause(point, "smtp-d1");
      done = true;
    });
    const std::string reached = std::string(point) + ".smtp-d1.reached";
    ASSERT_TRUE(kiv::testing::eventually([&] { return std::filesystem::exists(path(reached)); }));
    std::ifstream in(path(reached));
    std::string pid;
    std::getline(in, pid);
    EXPECT_EQ(pid, std::to_string(::getpid()));
    EXPECT_FALSE(done.load()) << "held until released";
    touch(release);
    EXPECT_TRUE(kiv::testing::eventually([&] { return done.load(); }));
    send.join();
  }

  std::optional<kiv::testing::TempDir> dir_;
};

TEST_F(TestPause, AListedPointHoldsUntilItsOwnOrThePointsReleaseFile) {
  hold_and_release(kPauseBeforeSend, "before-send.smtp-d1.release");
  hold_and_release(kPauseAfterClaim, "after-claim.release");
}

TEST_F(TestPause, AnUnlistedPointOrAMissingDirectoryNeverHolds) {
  hold_at_test_pause(kPauseAfterDecision, "smtp-d1");
  EXPECT_FALSE(std::filesystem::exists(path("after-decision.smtp-d1.reached")));
  ::unsetenv("KIV_TEST_PAUSE_DIR");
  hold_at_test_pause(kPauseBeforeSend, "smtp-d1");
}

TEST_F(TestPause, AnAbandonedPauseGivesUpAfterItsLimit) {
  ::setenv("KIV_TEST_PAUSE_LIMIT_MS", "50", 1);
  hold_at_test_pause(kPauseBeforeSend, "smtp-d2");
  ::unsetenv("KIV_TEST_PAUSE_LIMIT_MS");
  EXPECT_TRUE(std::filesystem::exists(path("before-send.smtp-d2.reached")));
}

}  // namespace
}  // namespace kiv::ai
