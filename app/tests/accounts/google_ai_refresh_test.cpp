// The Google AI refreshes of a system without Google AI grants: one fails
// with the refusal the command boundary shows as GMAIL_NOT_SUPPORTED, the
// other has nothing to do; neither touches the store.
#include <gtest/gtest.h>

#include "app/accounts/google_ai.h"
#include "app/app_state.h"
#include "app/tests/accounts/task_runner.h"
#include "mail-core/store/schema.h"
#include "mail-core/store/settings.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::app {
namespace {

using namespace std::chrono_literals;

// What a command that needs a Google AI token answers.
platform::Task<Envelope> answer_with_token(AppState& state, mail::AccountConfig account) {
  auto token = co_await refresh_google_ai_token(state, account);
  if (!token) co_return Envelope::failure(map_mail_error(token.error()));
  co_return Envelope::success(*token);
}

platform::Task<Envelope> refresh_all(AppState& state) {
  co_await refresh_google_ai_tokens(state);
  co_return Envelope::success(true);
}

TEST(GoogleAiRefresh, RefusesWithGmailNotSupportedAndTouchesNothing) {
  auto dir = kiv::testing::TempDir::create("kiv-google-ai-refresh");
  ASSERT_TRUE(dir) << dir.error();
  auto store = store::open_and_migrate_store(dir->path().string());
  ASSERT_TRUE(store);
  AppState state(std::move(*store));
  platform::AsyncRuntime rt(platform::AsyncRuntime::Options{.workers = 1});

  mail::AccountConfig account;
  account.id = "gm-1";
  account.email = "gm@gmail.com";
  account.authMethod = mail::AuthMethod::gmailAppPassword;
  testing::Running refused(rt, answer_with_token(state, account));
  auto answer = refused.get(10s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->error(),
            AppError("GMAIL_NOT_SUPPORTED", "当前版本暂不支持 Gmail，请使用其他邮箱。"));

  // Nothing cached and nothing stored afterwards.
  testing::Running all(rt, refresh_all(state));
  auto done = all.get(10s);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->ok());
  {
    auto tokens = state.access_token_cache.lock();
    ASSERT_TRUE(tokens);
    EXPECT_TRUE((*tokens)->empty());
  }
  auto guard = state.store.lock();
  ASSERT_TRUE(guard);
  auto settings = store::store_list_settings(**guard);
  ASSERT_TRUE(settings);
  EXPECT_TRUE(settings->empty());
  rt.shutdown();
}

}  // namespace
}  // namespace kiv::app
