// The base of the mail-center suites through kiv-invoke: a data home in a
// temporary directory, the mail-center fake as the mail-center origin with
// the mailboxes of subject "sub-1", and the store and vault of the home
// read directly.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json_value.h"
#include "kiv-core-keyring/file_vault.h"
#include "mail-core/store/mail_store.h"
#include "mail-core/store/settings.h"
#include "tests/support/empty_keyring.h"
#include "tests/support/kiv-invoke/tests/invoke_session.h"
#include "tests/support/servers/mail_center_fake.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::testing {

class CenterInvokeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::create("kiv-center-home");
    ASSERT_TRUE(dir) << dir.error();
    home_.emplace(std::move(*dir));
    auto fake = MailCenterFake::start();
    ASSERT_TRUE(fake) << fake.error();
    fake_.emplace(std::move(*fake));
    fake_->set_mailboxes("sub-1",
                         {{"a@center.test", "Alice", true}, {"b@center.test", "Bob", true}});
  }

  // kiv-invoke on this home, with the fake as its mail center.
  std::unique_ptr<InvokeSession> start() {
    auto s = std::make_unique<InvokeSession>(
        KIV_INVOKE_BIN, std::vector<std::string>{"XDG_DATA_HOME=" + home_->path().string(),
                                                 "KIV_ACCOUNT_BASE_URL=" + fake_->origin()});
    EXPECT_TRUE(s->running());
    return s;
  }

  std::filesystem::path db() const { return store_file_in(home_->path()); }

  std::vector<std::pair<std::string, std::string>> stored_settings() const {
    auto store = store::open_store_connection(db().string());
    if (!store) return {};
    auto listed = store::store_list_settings(*store);
    return listed ? *listed : std::vector<std::pair<std::string, std::string>>{};
  }
  std::optional<std::string> stored(const std::string& key) const {
    for (auto& [k, v] : stored_settings()) {
      if (k == key) return v;
    }
    return std::nullopt;
  }
  void put_setting(std::string_view key, std::string_view value) const {
    auto store = store::open_main_store(db().string());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store::store_put_setting(*store, key, value));
  }
  // The program's credential-store entry, none when there is none.
  std::optional<std::string> secret(std::string_view account) const {
    keyring::CredentialVault vault(home_->path() / "kiv/credentials",
                                   std::make_unique<EmptyKeyring>());
    auto got = vault.get("com.zembrik.mail", account);
    EXPECT_TRUE(got) << got.error().message;
    return got ? *got : std::nullopt;
  }

  static json::Value center_call(InvokeSession& s, const std::string& account,
                                 const std::string& request) {
    return s.resolve("center_request",
                     json::Value{{"accountId", account}, {"request", json::Value::parse(request)}});
  }

  std::optional<TempDir> home_;
  std::optional<MailCenterFake> fake_;
};

}  // namespace kiv::testing
