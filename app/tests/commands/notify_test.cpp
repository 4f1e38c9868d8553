// The notification commands in process: a poisoned strictness lock answers
// INTERNAL "lock" everywhere and nothing is stored; a poisoned store lock
// puts the previous value back.
#include "app/commands/notify.h"

#include <gtest/gtest.h>

#include "mail-core/store/schema.h"
#include "mail-core/store/settings.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::app {
namespace {

// Each test gets its own directory, a migrated store and an AppState, so neither a poisoned lock
// nor a saved value carries over to the next test.
class NotifyCommandsInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = kiv::testing::TempDir::create("kiv-notify");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    auto store = store::open_and_migrate_store(dir_->path().string());
    ASSERT_TRUE(store);
    state_ = std::make_unique<AppState>(std::move(*store));
  }
  // Reads the saved strictness directly from the store, bypassing the commands. The guard is
  // dereferenced unchecked, so call this only while the store lock is not poisoned. A failed read
  // and an absent key both give nullopt.
  std::optional<std::string> stored() {
    auto guard = state_->store.lock();
    auto got = store::store_get_setting(**guard, kNotifyStrictnessKey);
    return got ? *got : std::nullopt;
  }

  // Declared before state_, so that it is destroyed after it: the store goes away before the
  // directory that holds its file.
  std::optional<kiv::testing::TempDir> dir_;
  std::unique_ptr<AppState> state_;
};

TEST_F(NotifyCommandsInProcess, PoisonedStrictnessLockAnswersInternalLock) {
  state_->ai_hooks->poison_notify_strictness();
  const AppError lock("INTERNAL", "lock");
  EXPECT_EQ(commands::ai_notify_strictness_get(*state_).error(), lock);
  EXPECT_EQ(commands::ai_notify_strictness_set(*state_, ai::NotifyStrictness::all).error(), lock);
  EXPECT_EQ(commands::ai_notify_filter(*state_, {ai::NotifyCandidate{}}, std::nullopt).error(),
            lock);
  // A strictness given by the caller needs no lock.
  EXPECT_TRUE(commands::ai_notify_filter(*state_, {}, ai::NotifyStrictness::all).ok());
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(NotifyCommandsInProcess, PoisonedStoreLockPutsThePreviousValueBack) {
  // This first save must succeed, so that the failing change to contactsOnly below has a
  // different, known value to return to.
  ASSERT_TRUE(commands::ai_notify_strictness_set(*state_, ai::NotifyStrictness::all).ok());
  state_->store.poison();
  auto failed = commands::ai_notify_strictness_set(*state_, ai::NotifyStrictness::contactsOnly);
  EXPECT_EQ(failed.error(), AppError("STORAGE", "无法保存通知设置"));
  EXPECT_EQ(state_->ai_hooks->get_notify_strictness(), ai::NotifyStrictness::all);
}

TEST_F(NotifyCommandsInProcess, CandidateReader) {
  using Reader = ArgReader<ai::NotifyCandidate>;
  // The unknown member "extra" is ignored, and the class name "promotion" becomes the enum value.
  auto full = Reader::read(json::Value::parse(
      R"({"messageId":"m","fromAddr":"f","subject":"s","preview":"p","class":"promotion",
          "isContact":true,"extra":1})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, (ai::NotifyCandidate{"m", "f", "s", "p", store::MessageClass::promotion, true}));
  // The first object has neither class nor isContact, the second names an unknown class, and the
  // third gives messageId as a number.
  for (
      const char* bad : {
          R"({"messageId":"m","fromAddr":"f","subject":"s","preview":"p"})",
          R"({"messageId":"m","fromAddr":"f","subject":"s","preview":"p","class":"spam","isContact":false})",
          R"({"messageId":1,"fromAddr":"f","subject":"s","preview":"p","isContact":false})",
      }) {
    EXPECT_FALSE(Reader::read(json::Value::parse(bad))) << bad;
  }
}

}  // namespace
}  // namespace kiv::app
