// An application state over a fresh, migrated store file with the accounts
// "a" and "b", and a runtime for command bodies: the base of the mailbox
// command tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/tests/accounts/task_runner.h"
#include "mail-core/store/schema.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::app::testing {

class StoreStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = kiv::testing::TempDir::create("kiv-mailbox-commands");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    auto store = store::open_and_migrate_store(dir_->path().string());
    ASSERT_TRUE(store);
    state_.emplace(std::move(*store));
    exec(
        "INSERT INTO accounts (id, display_name, email, imap_host, imap_port, imap_tls, "
        "smtp_host, smtp_port, smtp_tls, auth_method) VALUES "
        "('a','A','a@x.test','h',993,'ssl','h',465,'ssl','password'),"
        "('b','B','b@x.test','h',993,'ssl','h',465,'ssl','password')");
  }
  void TearDown() override { runtime_.shutdown(); }

  // Statements that must succeed, under the store lock.
  void exec(const std::string& sql) {
    auto guard = state_->store.lock();
    ASSERT_TRUE(guard);
    auto done = store::execute_batch(**guard, sql);
    ASSERT_TRUE(done) << mail::format_mail_error(done.error()) << "\n" << sql;
  }

  Envelope run(platform::Task<Envelope> task) {
    Running running(runtime_, std::move(task));
    auto answer = running.get(std::chrono::seconds(60));
    EXPECT_TRUE(answer);
    return answer ? *answer : Envelope::failure(AppError("TEST", "no answer"));
  }

  std::optional<kiv::testing::TempDir> dir_;
  platform::AsyncRuntime runtime_{platform::AsyncRuntime::Options{.workers = 2}};
  std::optional<AppState> state_;
};

}  // namespace kiv::app::testing
