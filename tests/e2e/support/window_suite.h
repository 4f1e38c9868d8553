// The fixture every window suite builds on: a private session root, the
// kiv-mail window opened under WebDriver and waited for until its shell has
// painted with the bridge up, the page steps the suites take (scripts with
// the page helpers, pressing a control, filling a field, opening a row,
// commands through the page's bridge) and screenshots beside the test
// binary. TearDown quits the program through its tray action before the
// driver goes, then stops the suite's peers.
//
// A suite starts its peers in `start_peers` (after the root is made) and
// lets them go with the fixture, or in `stop_peers` where their order
// matters; the window is closed before either. The fakes most suites run
// are the fixture's: the account fake (`start_account_fake`, which also
// serves the mail center) and the model fake (`provider_`), gone after the
// suite's own peers and before them respectively.
#pragma once
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "base/json_value.h"
#include "tests/e2e/support/webdriver.h"
#include "tests/e2e/support/window_session.h"
#include "tests/support/servers/mail_center_fake.h"
#include "tests/support/servers/provider_fake.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::e2e {

// The steps a test takes on the page of a window under WebDriver; the
// window is the fixture's (`driver`).
class PageSteps {
 public:
  virtual ~PageSteps() = default;
  virtual Driver& driver() = 0;

  json::Value page(const std::string& script);
  bool page_true(const std::string& script) { return page(script) == true; }
  bool wait_page(const std::string& script, std::chrono::milliseconds limit = kWindowStep);
  std::string body_text();
  // Whether the page's text comes to hold `text`.
  bool shows(const std::string& text, std::chrono::milliseconds limit = kWindowStep);
  // Clicks the control named `name` (in the dialog titled `scope`, or a
  // CSS-selected scope starting with "["), through WebDriver so that it
  // gets real pointer events.
  ::testing::AssertionResult press(const std::string& name, const std::string& scope = {});
  // Types `text` into the field labelled `label` in `scope`.
  ::testing::AssertionResult fill(const std::string& label, const std::string& text,
                                  const std::string& scope = {});
  // Clicks the message row showing `text` once it is there.
  ::testing::AssertionResult open_row(const std::string& text);
  // Opens the row showing `row_text` (default: the subject); done once the
  // reader shows the subject.
  ::testing::AssertionResult open_message(const std::string& subject,
                                          const std::string& row_text = {});
  // A row's own action (shown on hover): through WebDriver when it can be
  // reached with the pointer, else by the element's click.
  ::testing::AssertionResult press_in_row(const std::string& subject, const std::string& name);
  // A command through the page's own bridge, its answer envelope.
  json::Value invoke(const std::string& name, const json::Value& args);
  // Clicks the control with data-testid `testid` once it is there and enabled.
  ::testing::AssertionResult click(const std::string& testid);
  // The text of the element with data-testid `testid` (its JSON when absent).
  std::string text_of(const std::string& testid);
  // Keeps the page as rendered now as `<out>/<name>.png`; whether it was a
  // picture.
  bool screenshot(const std::string& name);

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

  // The id of the first message the first account's INBOX lists, as the
  // mailbox commands list it; empty when there is none.
  std::string first_inbox_message();
  // The own-key model of `slot` ("assistant", "summarizer") on the
  // OpenAI-compatible provider at `base_url`, its key stored, the other
  // slots empty; stored through the page's bridge.
  ::testing::AssertionResult set_model_slot(const std::string& slot, const std::string& base_url,
                                            const std::string& key) {
    return set_model_slots({slot}, base_url, key);
  }
  // The same for each of `slots`, every one with the key.
  ::testing::AssertionResult set_model_slots(const std::vector<std::string>& slots,
                                             const std::string& base_url, const std::string& key);
  // Only the configuration: `slots` on that provider, no key stored, as a
  // migrated or edited store would hold it.
  ::testing::AssertionResult store_model_slots(const std::vector<std::string>& slots,
                                               const std::string& base_url);

 protected:
  // Screenshots go to `out`.
  explicit PageSteps(std::filesystem::path out) : out_(std::move(out)) {}

 private:
  std::filesystem::path out_;
};

// The root a window session runs in: the display and the bus checked, a
// temporary directory named for `prefix`, the session in it.
struct WindowHome {
  std::unique_ptr<testing::TempDir> root;
  std::unique_ptr<WindowSession> session;
};
std::expected<WindowHome, std::string> make_window_home(const std::string& prefix);
// Quits a program still on the session's bus and ends the driver.
void end_window(std::unique_ptr<Driver>& driver, const WindowSession* session);
// The system roots and the test CA `ca_file` in one file in `root`, for the
// program's SSL_CERT_FILE; answers its path.
std::filesystem::path write_ca_bundle(const std::filesystem::path& root,
                                      const std::filesystem::path& ca_file);

class WindowSuite : public ::testing::Test, public PageSteps {
 protected:
  // `prefix` names the session's temporary root; screenshots go to `out`.
  WindowSuite(std::string prefix, std::filesystem::path out);

  // Suites whose SetUp or TearDown does more call these in theirs (and
  // stop on a fatal failure).
  void SetUp() override;
  void TearDown() override;
  // The suite's peers, once the root exists; gone after the window.
  virtual void start_peers() {}
  virtual void stop_peers() {}

  // Starts kiv-mail (`binary`) under WebDriver with `environment` and waits
  // for its first paint; the driver's log is root/driver.log.
  ::testing::AssertionResult open(const std::vector<std::string>& environment,
                                  const std::string& binary);
  // The bound of the next window's run and of the peers the suite starts
  // after it is set (see Driver::set_lifetime).
  std::chrono::seconds window_lifetime_{900};
  // Quits the program if it still runs and ends the driver.
  void close_window();
  // The program's environment under automation: the account fake's origin
  // when it runs, then `extra`.
  std::vector<std::string> window_env(const std::vector<std::string>& extra = {}) const;

  // The account fake, for the window's KIV_ACCOUNT_BASE_URL.
  ::testing::AssertionResult start_account_fake();
  // Signs the window in to the vendor account as `user` (added to the
  // account fake) through the page's bridge; done once the session knows
  // its user id.
  ::testing::AssertionResult sign_in_vendor(const std::string& user);
  // The model fake's base URL for a slot.
  std::string model_url() const { return provider_->origin() + "/v1"; }
  // `slot` on the model fake with `key`.
  ::testing::AssertionResult use_model(const std::string& slot, const std::string& key) {
    return set_model_slot(slot, model_url(), key);
  }

  std::filesystem::path root() const { return root_->path(); }
  Driver& driver() override { return *driver_; }
  std::filesystem::path write_ca_bundle(const std::filesystem::path& ca_file) {
    return e2e::write_ca_bundle(root(), ca_file);
  }

  std::unique_ptr<WindowSession> session_;
  std::unique_ptr<Driver> driver_;
  std::optional<testing::MailCenterFake> center_;
  std::optional<testing::ProviderFake> provider_;

 private:
  std::string prefix_;
  std::unique_ptr<testing::TempDir> root_;
};

}  // namespace kiv::e2e
