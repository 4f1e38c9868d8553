// update_install on the service's own states, with a handle that counts what
// it is asked: "ready" with nothing prepared answers the one error reply of
// the update commands, and every other stage answers the status unchanged.
// Neither opens anything or asks for an exit. A prepared package is
// verified once more, its signature too, before anything is opened.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/commands/updates.h"
#include "app/tests/accounts/task_runner.h"
#include "app/updates/update_service.h"
#include "base/digest.h"
#include "tests/support/servers/temp_dir.h"
#include "tests/support/servers/update_fake.h"

namespace kiv::updates {
namespace {

using namespace std::chrono_literals;

// The counters are atomic because the delayed request for an exit can arrive while the test thread
// is still polling them. Opening a path succeeds without opening anything, so a launch under test
// goes on to the step where it asks for the exit.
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
  std::atomic<int> opened = 0;
  std::atomic<int> exits = 0;
};

class UpdateInstallTest : public ::testing::Test {
 protected:
  // Runs the command to its end on the runtime and returns its envelope. If no answer comes within
  // 30 s the expectation fails, but an empty envelope is still returned, so the caller never
  // dereferences a missing answer.
  app::Envelope install() {
    app::testing::Running running(runtime_,
                                  app::commands::update_install(handle_, service_, runtime_));
    auto answer = running.get(30s);
    EXPECT_TRUE(answer);
    return answer ? *answer : app::Envelope::none();
  }
  // Replaces the whole stored record, so no error code or byte count of an earlier case leaks into
  // the next one.
  void set_stage(UpdateStage stage) {
    UpdateStatus s = new_update_status("0.3.0", stage);
    s.latestVersion = "0.4.0";
    s.receivedBytes = s.totalBytes = 1000;
    replace_update_status(service_, s);
  }

  // Members are destroyed in reverse order: the handle goes first and the runtime last. Work still
  // pending on the runtime could therefore outlive the handle, which is why a test that launches a
  // package has to wait for the exit request.
  platform::AsyncRuntime runtime_{platform::AsyncRuntime::Options{.workers = 2}};
  UpdateService service_;
  CountingHandle handle_;
};

TEST_F(UpdateInstallTest, ReadyWithNothingPreparedAnswersNotReady) {
  // Only the stage is set and set_prepared is never called, so the stage alone must not be enough
  // to install.
  set_stage(UpdateStage::Ready);
  const app::Envelope answer = install();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().code, "update_not_ready");
  EXPECT_EQ(status_snapshot(service_, "0.3.0").stage, UpdateStage::Ready);
  EXPECT_EQ(handle_.opened.load(), 0);
  EXPECT_EQ(handle_.exits.load(), 0);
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
  // The handle lives through the whole loop, so these zeros cover all the stages tried above.
  EXPECT_EQ(handle_.opened.load(), 0);
  EXPECT_EQ(handle_.exits.load(), 0);
}

TEST_F(UpdateInstallTest, ThePackageIsVerifiedWithItsSignatureBeforeItOpens) {
  auto dir = testing::TempDir::create("kiv-upd-install");
  ASSERT_TRUE(dir);
  const std::string bytes(70'000, 'p');
  const auto file = *dir / "package.deb";
  ASSERT_TRUE(testing::write_file(file, bytes));
  struct Case {
    const char* name;
    std::string signature;
    const char* stage;
    const char* code;
    // A running total, not a count per case, since all cases share one handle. The accepted
    // package has to stay last: the totals read 0, 0, 1.
    int opened;
  };
  const Case cases[] = {
      {"a signature of other bytes", testing::test_package_signature("other"), "failed",
       "integrity_failed", 0},
      {"no signature", "", "failed", "integrity_failed", 0},
      {"the package's signature", testing::test_package_signature(bytes), "installed", "", 1},
  };
  for (const auto& c : cases) {
    // The case before has moved the stage on, so both the stage and the prepared package are set
    // anew. Size and digest always fit the file, which leaves the signature as the only thing that
    // differs.
    set_stage(UpdateStage::Ready);
    PreparedUpdate prepared;
    prepared.status = new_update_status("0.3.0", UpdateStage::Available);
    prepared.status.packageSize = bytes.size();
    prepared.status.packageSha256 = digest::sha256_hex(bytes);
    prepared.status.packageSignature = c.signature;
    prepared.installerPath = file;
    set_prepared(service_, prepared);
    const app::Envelope answer = install();
    // A refused package is still an ok envelope: the refusal shows in the stage and the error code
    // of the status, not as an error reply.
    ASSERT_TRUE(answer.ok()) << c.name;
    EXPECT_EQ(answer.data()["stage"], c.stage) << c.name;
    EXPECT_EQ(answer.data()["errorCode"], c.code) << c.name;
    EXPECT_EQ(handle_.opened.load(), c.opened) << c.name;
  }
  // The launch asks for the exit 800 ms later; waited for, so that it
  // never runs after the handle is gone.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (handle_.exits.load() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(handle_.exits.load(), 1);
}

}  // namespace
}  // namespace kiv::updates
