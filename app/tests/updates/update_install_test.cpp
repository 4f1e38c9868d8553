// update_install on the service's own states, with a handle that counts what
// it is asked: "ready" with nothing prepared answers the one error reply of
// the update commands, and every other stage answers the status unchanged.
// Neither opens anything or asks for an exit.
#include <gtest/gtest.h>

#include <chrono>

#include "app/commands/updates.h"
#include "app/tests/accounts/task_runner.h"
#include "app/updates/update_service.h"

namespace kiv::updates {
namespace {

using namespace std::chrono_literals;

class CountingHandle final : public app::AppHandle {
 public:
  void emit(std::string_view, const json::Value&) override {}
  std::expected<void, std::string> open_url(const std::string&) override { return {}; }
  std::expected<void, std::string> open_path(const std::filesystem::path&) override {
    ++opened;
    return {};
  }
  bool request_exit(int) override {
    ++exits;
    return true;
  }
  int opened = 0;
  int exits = 0;
};

class UpdateInstallTest : public ::testing::Test {
 protected:
  app::Envelope install() {
    app::testing::Running running(runtime_,
                                  app::commands::update_install(handle_, service_, runtime_));
    auto answer = running.get(30s);
    EXPECT_TRUE(answer);
    return answer ? *answer : app::Envelope::none();
  }
  void set_stage(UpdateStage stage) {
    UpdateStatus s = new_update_status("0.3.0", stage);
    s.latestVersion = "0.4.0";
    s.receivedBytes = s.totalBytes = 1000;
    replace_update_status(service_, s);
  }

  platform::AsyncRuntime runtime_{platform::AsyncRuntime::Options{.workers = 2}};
  UpdateService service_;
  CountingHandle handle_;
};

TEST_F(UpdateInstallTest, ReadyWithNothingPreparedAnswersNotReady) {
  set_stage(UpdateStage::Ready);
  const app::Envelope answer = install();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().code, "update_not_ready");
  EXPECT_EQ(status_snapshot(service_, "0.3.0").stage, UpdateStage::Ready);
  EXPECT_EQ(handle_.opened, 0);
  EXPECT_EQ(handle_.exits, 0);
}

TEST_F(UpdateInstallTest, OtherStagesAnswerTheStatusUnchanged) {
  for (UpdateStage stage : {UpdateStage::Idle, UpdateStage::Available, UpdateStage::Downloading,
                            UpdateStage::Verifying, UpdateStage::Cancelled, UpdateStage::Failed,
                            UpdateStage::Installing, UpdateStage::Installed}) {
    SCOPED_TRACE(std::string(stage_name(stage)));
    set_stage(stage);
    const app::Envelope answer = install();
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer.data()["stage"], stage_name(stage));
    EXPECT_EQ(status_snapshot(service_, "0.3.0").stage, stage);
  }
  EXPECT_EQ(handle_.opened, 0);
  EXPECT_EQ(handle_.exits, 0);
}

}  // namespace
}  // namespace kiv::updates
