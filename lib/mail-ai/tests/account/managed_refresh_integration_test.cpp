// Two managed completions through the real staged core over one signed-in
// session, both rejected with the same expired token: one refresh, both
// retries with the new token.
#include <gtest/gtest.h>

#include <future>

#include "lib/mail-ai/tests/account/account_harness.h"
#include "lib/mail-ai/tests/run_task.h"
#include "mail-ai/corehost/session.h"
#include "mail-ai/tests/corehost/core_host_support.h"

namespace kiv::ai {
namespace {

constexpr std::string_view kManagedChat = "/api/v1/products/managed/v1/chat/completions";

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
  // Both first attempts arrive before either is answered (401 each).
  fake_->account().hold("POST", std::string(kManagedChat), 2);
  AiCallContext a = managed();
  AiCallContext b = managed();
  auto first = std::async(std::launch::async, [&] {
    return complete_text(a, "Summarise", "<content>x</content>", kCompletionBudget);
  });
  auto second = std::async(std::launch::async, [&] {
    return complete_text(b, "Summarise", "<content>y</content>", kCompletionBudget);
  });
  auto x = first.get();
  auto y = second.get();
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

  // A profile request queued behind needs no refresh of its own.
  auto profile = run_task(runtime_, hooks_->get_account_profile());
  ASSERT_TRUE(profile) << profile.error().message;
  EXPECT_EQ(fake_->requests("POST", "/api/v1/auth/refresh").size(), 1u);
}

}  // namespace
}  // namespace kiv::ai
