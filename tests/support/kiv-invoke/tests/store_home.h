// A fresh data home whose store the test reads and writes directly, for
// suites that run kiv-invoke on it with nothing but XDG_DATA_HOME set.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mail-core/mail_error.h"
#include "mail-core/store/schema.h"
#include "mail-core/store/settings.h"
#include "tests/support/kiv-invoke/tests/invoke_session.h"
#include "tests/support/kiv-invoke/tests/store_file.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::testing {

class StoreHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::create("kiv-invoke-home");
    ASSERT_TRUE(dir) << dir.error();
    home_.emplace(std::move(*dir));
    std::filesystem::create_directories(db().parent_path());
  }

  std::filesystem::path db() const { return store_file_in(home_->path()); }
  // A connection of the test's own, migrated as at start-up.
  store::MailStore store() const {
    auto store = store::open_and_migrate_store(db().parent_path().string());
    EXPECT_TRUE(store) << mail::format_mail_error(store.error());
    return std::move(*store);
  }
  // The first column of every row, as a reader beside the running child sees it.
  std::string sql(const std::string& text) const { return store_text(db(), text); }
  // Statements on the store file beside the running child.
  void write_store(const std::string& statements) const {
    auto store = store::open_and_migrate_store(db().parent_path().string());
    ASSERT_TRUE(store) << mail::format_mail_error(store.error());
    auto done = store::execute_batch(store.value(), statements);
    ASSERT_TRUE(done) << mail::format_mail_error(done.error()) << "\n" << statements;
  }
  std::optional<std::string> setting(std::string_view key) const {
    auto got = store::store_get_setting(store(), key);
    EXPECT_TRUE(got);
    return got ? *got : std::nullopt;
  }
  std::unique_ptr<InvokeSession> start() {
    auto s = std::make_unique<InvokeSession>(
        KIV_INVOKE_BIN, std::vector<std::string>{"XDG_DATA_HOME=" + home_->path().string()});
    EXPECT_TRUE(s->running());
    return s;
  }

  std::optional<TempDir> home_;
};

}  // namespace kiv::testing
