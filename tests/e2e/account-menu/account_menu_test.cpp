// The vendor account from the title bar's account menu in the real window:
// signing in hands the flow's https login page to the system's opener, the
// account fake completes the flow, the identity shows in the menu button and
// the panel, and signing out forgets it. kiv-mail runs under WebDriver on a
// virtual display with the fake as its account service; run by CTest under
// xvfb-run and dbus-run-session (see CMakeLists.txt). Each state is kept as
// a screenshot beside the test binary.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/json_value.h"
#include "tests/e2e/support/page_helpers.h"
#include "tests/e2e/support/webdriver.h"
#include "tests/e2e/support/window_suite.h"
#include "tests/support/servers/mail_center_fake.h"

namespace kiv::e2e::account_menu {
namespace {

namespace fs = std::filesystem;
using json::Value;
using namespace std::chrono_literals;

constexpr const char* kUser = "u-window";
constexpr const char* kEmail = "lin@kiv.test";
constexpr const char* kName = "Lin Mei";
constexpr const char* kFlow = "flow-window";
constexpr const char* kLoginUrl = "https://login.kiv.test/desktop?flow=flow-window";

class AccountMenuUi : public WindowSuite {
 protected:
  AccountMenuUi() : WindowSuite("kiv-account-menu", KIV_E2E_OUT "/account-menu") {}

  void start_peers() override {
    ASSERT_TRUE(start_account_fake());
    center_->account().add_user(
        {kUser, kEmail, Value{{"display_name", kName}, {"email", kEmail}, {"email_bound", true}}});
    // The login page as the service names it: https, handed to the system.
    center_->account().script_next_flow(
        Value{{"flow_id", kFlow}, {"login_url", kLoginUrl}, {"expires_in", 600}});
  }

  std::string button_label() {
    Value v = page(
        "const b = document.querySelector('[data-testid=kiv-account-button]');"
        "return b ? b.getAttribute('aria-label') : null;");
    return v.is_string() ? v.get<std::string>() : v.dump();
  }
  // The popover holds the form `testid` (and `text` when given).
  bool panel_shows(const std::string& testid, const std::string& text = {}) {
    return wait_page(
        "const d = dialogNamed('KIV account'); const f = d && d.querySelector("
        "'[data-testid=" +
        testid + "]'); return !!f && f.innerText.includes(" + quoted(text) + ");");
  }
  // Every file the window's session left below its root, as one text.
  std::string files_below_root() {
    std::string all;
    for (const auto& entry :
         fs::recursive_directory_iterator(root(), fs::directory_options::skip_permission_denied)) {
      std::error_code ec;
      if (entry.is_regular_file(ec)) all += read_file(entry.path());
    }
    return all;
  }
};

TEST_F(AccountMenuUi, SignInFromTheMenuShowsTheIdentityAndSignOutForgetsIt) {
  const fs::path opened = root() / "opened.txt";
  session_->install_recording_opener({"x-scheme-handler/https"}, opened);
  ASSERT_TRUE(open(window_env({"HOSTNAME=window-host"}), KIV_MAIL_BIN));
  ASSERT_TRUE(eventually([&] { return button_label() == "KIV account"; })) << button_label();

  ASSERT_TRUE(press("KIV account"));
  ASSERT_TRUE(panel_shows("account-login-signed-out", "Sign in to KIV")) << body_text();
  screenshot("account-menu-signed-out");

  ASSERT_TRUE(press("Sign in to KIV", "KIV account"));
  ASSERT_TRUE(panel_shows("account-login-pending", "Complete sign-in in your browser…"))
      << body_text();
  // The opener appends a line; the file exists before its line is written.
  ASSERT_TRUE(eventually([&] { return read_file(opened).ends_with('\n'); }))
      << read_file(root() / "driver.log");
  EXPECT_EQ(read_file(opened), std::string(kLoginUrl) + "\n");
  screenshot("account-menu-pending");

  // The user finishes in the browser; the poller exchanges the ticket.
  ASSERT_TRUE(center_->account().complete_flow(kFlow, kUser));
  ASSERT_TRUE(panel_shows("account-login-signed-in", kName)) << body_text();
  ASSERT_TRUE(panel_shows("account-login-signed-in", kEmail)) << body_text();
  const std::string signed_in =
      std::string("KIV account · Signed in: ") + kName + " (" + kEmail + ")";
  EXPECT_TRUE(eventually([&] { return button_label() == signed_in; })) << button_label();
  auto exchanges = center_->requests("POST", "/api/v1/auth/desktop/ticket-exchange");
  ASSERT_EQ(exchanges.size(), 1u);
  Value exchange = exchanges[0].json_body();
  EXPECT_EQ(
      exchanges[0].body,
      Value({{"device_name", "window-host"}, {"flow_id", kFlow}, {"ticket", exchange["ticket"]}})
          .dump());
  EXPECT_FALSE(center_->requests("GET", "/api/v1/auth/me").empty());
  screenshot("account-menu-signed-in");

  ASSERT_TRUE(press("Sign out", "KIV account"));
  ASSERT_TRUE(panel_shows("account-login-signed-out", "Sign in to KIV")) << body_text();
  EXPECT_TRUE(eventually([&] { return button_label() == "KIV account"; })) << button_label();
  screenshot("account-menu-signed-out-again");
  // Sign-out is local: nothing more goes to the account service.
  center_->clear_requests();
  EXPECT_TRUE(holds(
      [&] {
        for (const auto& r : center_->requests())
          if (r.path.starts_with("/api/v1/auth/") || r.path.starts_with("/api/v1/me/"))
            return false;
        return true;
      },
      6s));

  session_->activate("quit");
  EXPECT_TRUE(eventually([&] { return !session_->running_on_bus(); }));
  driver_->close();
  driver_.reset();
  // The service's tokens reached no file of the window's session: store,
  // web view storage, logs.
  const std::string files = files_below_root();
  const auto tokens = center_->account().all_tokens();
  ASSERT_GE(tokens.size(), 2u);
  for (const auto& token : tokens) EXPECT_EQ(files.find(token), std::string::npos) << token;
}

}  // namespace
}  // namespace kiv::e2e::account_menu
