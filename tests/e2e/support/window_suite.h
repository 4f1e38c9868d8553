// The fixture a window suite's tests share: a private session root, the
// kiv-mail window opened under WebDriver, the page steps the suites take
// (scripts with the page helpers, pressing a control, filling a field) and
// screenshots beside the test binary. TearDown quits the program through
// its tray action before the driver goes.
#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "base/json_value.h"
#include "tests/e2e/support/webdriver.h"
#include "tests/e2e/support/window_session.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::e2e {

class WindowSuite : public ::testing::Test {
 protected:
  // `prefix` names the session's temporary root; screenshots go to `out`.
  WindowSuite(std::string prefix, std::filesystem::path out);

  // Suites with peers of their own call these first in theirs (and stop on
  // a fatal failure) and end the window before their peers go.
  void SetUp() override;
  void TearDown() override;

  // Starts kiv-mail (`binary`) under WebDriver with `environment`; the
  // driver's log is root/driver.log.
  ::testing::AssertionResult open(const std::vector<std::string>& environment,
                                  const std::string& binary);
  // Quits the program if it still runs and ends the driver.
  void close_window();

  std::filesystem::path root() const { return root_->path(); }
  Driver& driver() { return *driver_; }

  json::Value page(const std::string& script);
  bool wait_page(const std::string& script, std::chrono::milliseconds limit = kWindowStep);
  std::string body_text();
  // Clicks the control named `name` (in the dialog titled `scope`, or a
  // CSS-selected scope starting with "[").
  ::testing::AssertionResult press(const std::string& name, const std::string& scope = {});
  // Types `text` into the field labelled `label` in `scope`.
  ::testing::AssertionResult fill(const std::string& label, const std::string& text,
                                  const std::string& scope);
  // From the onboarding card of an empty store: switches the page to
  // Chinese, as the mail road reads it, and adds the first account through
  // the IMAP form; succeeds once the wizard has closed.
  struct FirstAccount {
    std::string display_name, email, password;
    std::string imap_host;
    int imap_port = 0;
    std::string smtp_host;
    int smtp_port = 0;
  };
  ::testing::AssertionResult add_first_imap_account(const FirstAccount& account);
  // The steps of add_first_imap_account: to the add-account dialog's IMAP
  // form (in Chinese), and every field of it typed anew.
  ::testing::AssertionResult open_first_account_form();
  ::testing::AssertionResult fill_account_form(const FirstAccount& account);
  // The add-account dialog's title.
  static constexpr const char* kAddAccountDialog = "添加账户";
  // A command through the page's own bridge, its answer envelope.
  json::Value invoke(const std::string& name, const json::Value& args);
  // Clicks the control with data-testid `testid` once it is there and enabled.
  ::testing::AssertionResult click(const std::string& testid);
  // The text of the element with data-testid `testid` (its JSON when absent).
  std::string text_of(const std::string& testid);
  // Keeps the page as rendered now as `<out>/<name>.png`.
  void screenshot(const std::string& name);
  // The system roots and the test CA `ca_file` in one file in the session
  // root, for the program's SSL_CERT_FILE; answers its path.
  std::filesystem::path write_ca_bundle(const std::filesystem::path& ca_file);

  std::unique_ptr<WindowSession> session_;
  std::unique_ptr<Driver> driver_;

 private:
  std::string prefix_;
  std::filesystem::path out_;
  std::unique_ptr<testing::TempDir> root_;
};

}  // namespace kiv::e2e
