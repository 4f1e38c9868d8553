// Two managed completions through the real staged core over one signed-in
// session, both rejected with the same expired token: one refresh, both
// retries with the new token; a profile request made while that refresh
// runs waits for it and asks with the new token; an activity report
// rejected meanwhile gives up instead of refreshing again.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "lib/mail-ai/tests/account/account_harness.h"
#include "lib/mail-ai/tests/run_task.h"
#include "mail-ai/corehost/session.h"
#include "mail-ai/tests/corehost/core_host_support.h"
#include "tests/support/eventually.h"

namespace kiv::ai {
namespace {

using namespace std::chrono_literals;
using kiv::testing::eventually;

constexpr std::string_view kManagedChat = "/api/v1/products/managed/v1/chat/completions";
constexpr std::string_view kRaceRefresh = "/api/v1/auth/refresh";
constexpr std::string_view kRaceActivity = "/api/v1/me/product-activity/mail";

class ManagedRefreshIntegration : public testing::AccountFixture {
 protected:
  static void SetUpTestSuite() {
    staged_ = new testing::StagedPackage(testing::StagedPackage::create(KIV_TEST_CORE));
  }
  static void TearDownTestSuite() {
    delete staged_;
    staged_ = nullptr;
  }

  AiCallContext managed() {
    AiCallContext context;
    context.host_config.authorization = "managed";
    context.host_config.origin = fake_->origin();
    context.host_config.base_path = "/api/v1/products/managed/v1";
    context.host_config.product_key = "mail";
    context.host_config.data_review_ids = {"rev-1"};
    context.host_config.credential_source = hooks_->managed_credential_source();
    context.host_config.package = staged_->package;
    context.protocol = "openai_chat";
    context.model = "managed-model";
    context.response_mode = "json";
    context.scope = {"mail", "test", "ann@example.test", "mailbox:1", 1};
    context.operation = "rewrite";
    context.journal = std::make_shared<testing::MemoryJournal>();
    context.execution = std::make_shared<ExecutionContext>();
    return context;
  }

  static testing::StagedPackage* staged_;
};

testing::StagedPackage* ManagedRefreshIntegration::staged_ = nullptr;

TEST_F(ManagedRefreshIntegration, TwoRejectedCallsShareOneRefresh) {
  StoredSession s = sign_in_directly();
  fake_->account().expire_access_tokens("u-1");
  // Both first attempts arrive before either is answered (401 each). Two
  // cores starting beside a loaded sanitizer build can be a minute apart.
  fake_->account().hold("POST", std::string(kManagedChat), 2, 120s);
  // The refresh waits at the service until the test lets it go, holding
  // the account lock meanwhile.
  fake_->account().hold("POST", std::string(kRaceRefresh), 2, 120s);
  AiCallContext a = managed();
  AiCallContext b = managed();
  auto first = std::async(std::launch::async, [&] {
    return complete_text(a, "Summarise", "<content>x</content>", kCompletionBudget);
  });
  auto second = std::async(std::launch::async, [&] {
    return complete_text(b, "Summarise", "<content>y</content>", kCompletionBudget);
  });
  platform::AsyncFifoLock& account_lock = hooks_->state()->account_lock;
  // One refresh at the service, the other call's refresh waiting for the lock.
  const bool refreshing = eventually([&] {
    return fake_->requests("POST", std::string(kRaceRefresh)).size() == 1 &&
           account_lock.waiting() == 1;
  });
  std::future<std::expected<AccountProfile, AiError>> profile;
  bool profile_queued = false;
  if (refreshing) {
    hooks_->report_product_activity("stable", "linux", "1");
    EXPECT_TRUE(eventually(
        [&] { return fake_->requests("POST", std::string(kRaceActivity)).size() == 1; }));
    profile = std::async(std::launch::async, [&] {
      return testing::run_task(runtime_, hooks_->get_account_profile());
    });
    profile_queued = eventually([&] { return account_lock.waiting() == 2; });
  }
  fake_->account().release("POST", std::string(kManagedChat));
  fake_->account().release("POST", std::string(kRaceRefresh));
  ASSERT_TRUE(refreshing);
  auto x = first.get();
  auto y = second.get();
  auto asked = profile.get();
  EXPECT_TRUE(profile_queued);
  ASSERT_TRUE(x) << x.error().code << " " << x.error().message;
  ASSERT_TRUE(y) << y.error().code << " " << y.error().message;
  EXPECT_EQ(*x, "managed answer");
  EXPECT_EQ(*y, "managed answer");

  EXPECT_EQ(fake_->requests("POST", "/api/v1/auth/refresh").size(), 1u);
  auto calls = fake_->requests("POST", std::string(kManagedChat));
  ASSERT_EQ(calls.size(), 4u);
  auto now = hooks_->state()->session_copy();
  ASSERT_TRUE(now);
  EXPECT_NE(now->access_token, s.access_token);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(calls[i].authorization, "Bearer " + (i < 2 ? s.access_token : now->access_token))
        << i;
    EXPECT_EQ(calls[i].header_values("X-KIV-Product"), std::vector<std::string>{"mail"});
  }
  EXPECT_EQ(load_stored_session(hooks_->state()->client), now);

  // The profile request queued behind the refresh needed none of its own:
  // its one who-am-I went out with the new token.
  ASSERT_TRUE(asked) << asked.error().code << " " << asked.error().message;
  EXPECT_EQ(asked->email, std::optional<std::string>("ann@example.test"));
  EXPECT_EQ(fake_->requests("POST", "/api/v1/auth/refresh").size(), 1u);
  auto asks = fake_->requests("GET", "/api/v1/auth/me");
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].authorization, "Bearer " + now->access_token);

  // The report rejected meanwhile went out once, with the old token, and
  // neither refreshed nor posted again.
  auto reports = fake_->requests("POST", std::string(kRaceActivity));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].authorization, "Bearer " + s.access_token);
  auto after = hooks_->state()->session_copy();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->access_token, now->access_token);
  EXPECT_EQ(after->refresh_token, now->refresh_token);
}

}  // namespace
}  // namespace kiv::ai
