// The reader's cards in the real window: a message the phishing rules rate
// "alert" shows the alert banner with its reasons, and a list message's web
// unsubscribe target shows its host in the confirmation strip, then goes,
// exactly as written, to the system's opener (a recording handler) and
// nowhere else. kiv-mail runs under WebDriver on a virtual display against
// Dovecot on loopback; run by CTest under xvfb-run and dbus-run-session.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "base/json_value.h"
#include "tests/e2e/support/page_helpers.h"
#include "tests/e2e/support/webdriver.h"
#include "tests/e2e/support/window_suite.h"
#include "tests/support/servers/mail_servers.h"

namespace kiv::e2e::reader_cards {
namespace {

namespace fs = std::filesystem;
using json::Value;
using namespace std::chrono_literals;

const testing::MailUser kUser = {"cards@example.test", "cards-secret"};
constexpr std::string_view kUnsubscribeUrl = "https://news.example.test/u/abc?list=7&t=x%2Fy";

const std::string kPhishing =
    "From: PayPal <alerts@mailer.test>\r\nReply-To: x@other.test\r\nTo: cards@example.test\r\n"
    "Subject: Account notice\r\nDate: Tue, 01 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n\r\nPlease read.\r\n";
const std::string kNewsletter =
    "From: News <news@news.example.test>\r\nTo: cards@example.test\r\nSubject: Weekly issue\r\n"
    "Date: Tue, 01 Dec 2026 11:00:00 +0000\r\nList-Unsubscribe: <" +
    std::string(kUnsubscribeUrl) +
    ">\r\nList-Unsubscribe-Post: List-Unsubscribe=One-Click\r\nMIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n\r\nThis week.\r\n";

class ReaderCardsUi : public WindowSuite {
 protected:
  ReaderCardsUi() : WindowSuite("kiv-reader-cards", KIV_E2E_OUT) {}

  void SetUp() override {
    WindowSuite::SetUp();
    if (HasFatalFailure()) return;
    auto servers = testing::start_mail_servers({kUser});
    ASSERT_TRUE(servers) << servers.error();
    servers_ = std::move(*servers);
    bundle_ = root() / "ca-bundle.pem";
    std::ofstream(bundle_) << read_file("/etc/ssl/certs/ca-certificates.crt") << "\n"
                           << read_file(servers_->ca.ca_file);
    auto appended =
        servers_->imap.append(kUser.name, "INBOX",
                              {{.bytes = kPhishing, .flags = {}, .internal_date = {}},
                               {.bytes = kNewsletter, .flags = {}, .internal_date = {}}});
    ASSERT_TRUE(appended) << appended.error();
  }

  void TearDown() override {
    close_window();
    servers_.reset();
    WindowSuite::TearDown();
  }

  void open_row(const std::string& subject) {
    auto id = driver_->element_from(kPageHelpers + "return rowWith(" + quoted(subject) + ");");
    ASSERT_TRUE(id) << subject;
    ASSERT_TRUE(driver_->click_element(*id)) << subject;
    ASSERT_TRUE(
        wait_page("const h = document.querySelector('[data-testid=reader-pane] h1'); "
                  "return !!h && h.textContent === " +
                  quoted(subject) + ";"))
        << body_text();
  }

  std::unique_ptr<testing::MailServers> servers_;
  fs::path bundle_;
};

TEST_F(ReaderCardsUi, PhishingAlertAndUnsubscribeConfirmation) {
  const fs::path opened = root() / "opened.txt";
  session_->install_recording_opener({"x-scheme-handler/https"}, opened);
  ASSERT_TRUE(open(session_->env(true, {"SSL_CERT_FILE=" + bundle_.string()}), KIV_MAIL_BIN));
  ASSERT_TRUE(add_first_imap_account({"Cards", kUser.name, kUser.password, servers_->imap.host(),
                                      servers_->imap.tls_port(), servers_->smtp.host(),
                                      servers_->smtp.tls_port()}));
  ASSERT_TRUE(wait_page("return !!rowWith('Account notice') && !!rowWith('Weekly issue');", 90s))
      << body_text();

  open_row("Account notice");
  ASSERT_TRUE(
      wait_page("return !!document.querySelector('[data-testid=phish-alert][role=alert]');", 30s))
      << body_text();
  Value title =
      page("return document.querySelector('[data-testid=phish-alert-title]').textContent;");
  EXPECT_EQ(title, "这封邮件高度可疑（评分 70/100）");
  Value reasons = page(
      "return [...document.querySelectorAll('[data-testid^=phish-reason-]')]"
      ".map(e => e.getAttribute('data-testid'));");
  EXPECT_EQ(reasons,
            Value::parse(R"(["phish-reason-display-spoof","phish-reason-replyto-mismatch"])"));
  screenshot("reader-cards-phishing");

  open_row("Weekly issue");
  ASSERT_TRUE(wait_page("return !!document.querySelector('[data-testid=unsubscribe-http]');", 30s))
      << body_text();
  EXPECT_FALSE(page("return !!document.querySelector('[data-testid=phish-alert]');").get<bool>());
  ASSERT_TRUE(page("document.querySelector('[data-testid=unsubscribe-http]').click(); return true;")
                  .get<bool>());
  ASSERT_TRUE(wait_page("return !!document.querySelector('[data-testid=unsubscribe-confirm]');"));
  EXPECT_EQ(page("return document.querySelector('[data-testid=unsubscribe-confirm] span')"
                 ".textContent;"),
            "将在系统浏览器打开 news.example.test 完成退订。");
  screenshot("reader-cards-unsubscribe");
  ASSERT_TRUE(
      page("document.querySelector('[data-testid=unsubscribe-confirm-ok]').click(); return true;")
          .get<bool>());
  ASSERT_TRUE(eventually([&] { return read_file(opened).ends_with('\n'); }, 30s))
      << read_file(root() / "driver.log");
  EXPECT_EQ(read_file(opened), std::string(kUnsubscribeUrl) + "\n");
}

}  // namespace
}  // namespace kiv::e2e::reader_cards
