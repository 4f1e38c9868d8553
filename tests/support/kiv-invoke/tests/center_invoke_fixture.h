// The kiv-invoke fixture with the vendor's services on loopback: the
// mail-center fake (which also serves the vendor account) as the account
// origin of every start, with the mailboxes of subject "sub-1", and the
// vendor sign-ins the suites make: through the login flow, or a session
// stored in the vault before the program starts.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.h"
#include "mail-ai/account/session.h"
#include "tests/support/eventually.h"
#include "tests/support/kiv-invoke/tests/invoke_fixture.h"
#include "tests/support/servers/mail_center_fake.h"

namespace kiv::testing {

class CenterInvokeFixture : public InvokeFixture {
 protected:
  // The vendor user most suites sign in as.
  static constexpr const char* kVendorUser = "u-1";
  static constexpr const char* kVendorEmail = "ann@example.test";

  void SetUp() override {
    InvokeFixture::SetUp();
    if (HasFatalFailure()) return;
    auto fake = MailCenterFake::start();
    ASSERT_TRUE(fake) << fake.error();
    fake_.emplace(std::move(*fake));
    fake_->set_mailboxes("sub-1",
                         {{"a@center.test", "Alice", true}, {"b@center.test", "Bob", true}});
  }

  std::vector<std::string> suite_env() const override {
    return {"KIV_ACCOUNT_BASE_URL=" + fake_->origin()};
  }

  // The vendor user `id` with `kVendorEmail`, known to the fake.
  void add_vendor_user(const std::string& id = kVendorUser) {
    fake_->account().add_user({id, kVendorEmail, json::Value{{"email", kVendorEmail}}});
  }
  // The vault entry of the vendor session.
  std::string session_entry() const { return "zeb-account-session:" + fake_->origin(); }
  // A session of `kVendorUser` the fake knows, stored before the program
  // starts; its access token.
  std::string store_vendor_session() {
    auto [access, refresh] = fake_->account().issue_tokens(kVendorUser);
    ai::StoredSession session{access, refresh, "device-1", kVendorUser, kVendorEmail};
    put_secret(session_entry(), ai::write_stored_session(session, 1'700'000'000));
    return access;
  }
  // Whether the program has a signed-in session (bounded wait).
  bool signed_in(InvokeSession& s) {
    return eventually(
        [&] {
          json::Value status = resolve(s, "ai_login_status");
          return status["data"].is_object() && status["data"].contains("loggedIn");
        },
        kLoadedWait, std::chrono::milliseconds(50));
  }
  // Signs in through the login flow as `user`; whether it came to an end.
  // The answers are kept with the others, to be searched for secrets.
  bool sign_in(InvokeSession& s, const std::string& user = kVendorUser) {
    EXPECT_TRUE(resolve(s, "ai_login_start")["ok"].get<bool>());
    EXPECT_TRUE(fake_->account().complete_latest(user));
    return signed_in(s);
  }

  // A resolved command whose answer is kept in `answers_`, to be searched
  // for secrets and tokens at the end.
  json::Value resolve(InvokeSession& s, std::string_view command,
                      json::Value args = json::Value::object()) {
    json::Value answer = s.resolve(command, std::move(args));
    answers_ += answer.dump() + "\n";
    return answer;
  }

  static json::Value center_call(InvokeSession& s, const std::string& account,
                                 const std::string& request) {
    return s.resolve("center_request",
                     json::Value{{"accountId", account}, {"request", json::Value::parse(request)}});
  }

  std::optional<MailCenterFake> fake_;
  std::string answers_;
};

}  // namespace kiv::testing
