// A newcomer's first minutes in the real window: the add-account dialog's
// manual form tried with the usual mistakes, each answered with its own
// text (a wrong password, a port where nothing listens, the plain port with
// SSL chosen, a port that accepts and never answers, a host that does not
// exist), then the real account, the inbox filling and Sync Now. The window
// must live through all of it. kiv-mail runs under WebDriver against
// Dovecot and aiosmtpd on loopback; run by CTest under xvfb-run and
// dbus-run-session.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/json_value.h"
#include "tests/e2e/support/mail_window_suite.h"
#include "tests/e2e/support/page_helpers.h"
#include "tests/support/servers/scripted_server.h"
#include "tests/support/servers/wire_client.h"

namespace kiv::e2e::account_errors {
namespace {

using json::Value;
using namespace std::chrono_literals;

const testing::MailUser kUser = {"newcomer@example.test", "newcomer-secret"};
const std::string kSubject = "Welcome aboard";

std::string inbox_message() {
  return "From: Team <team@example.test>\r\nTo: newcomer@example.test\r\nSubject: " + kSubject +
         "\r\nDate: Mon, 28 Dec 2026 09:00:00 +0000\r\nMessage-ID: <welcome@example.test>\r\n"
         "\r\nGlad you are here.\r\n";
}

// What the dialog says for each mistake (the window in Chinese).
const std::string kAuthFailed = "登录失败：请检查密码/授权码";
const std::string kUnreachable = "无法连接服务器：请检查主机名与网络连接。";
const std::string kTlsFailed = "安全连接失败：无法与服务器建立加密连接。";
const std::string kTimedOut = "连接超时：请稍后重试，或检查防火墙设置。";

class AccountErrorsUi : public MailWindowSuite {
 protected:
  AccountErrorsUi() : MailWindowSuite("kiv-account-errors", KIV_E2E_OUT "/account-errors") {}

  void SetUp() override {
    WindowSuite::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(start_mail_peers(kUser, inbox_message()));
    // Accepts and never says a word, until the client gives up.
    testing::ScriptedServerOptions silent_options;
    silent_options.concurrent = true;
    silent_options.max_connections = 64;
    silent_options.lifetime = 900s;
    auto silent = testing::ScriptedServer::start(
        [](testing::ScriptedConnection& c) {
          c.timeout = 120s;
          (void)c.peer_closed();
        },
        silent_options);
    ASSERT_TRUE(silent) << silent.error();
    silent_ = std::move(*silent);
    auto closed = testing::free_port();
    ASSERT_TRUE(closed) << closed.error();
    closed_port_ = *closed;
  }

  void TearDown() override {
    close_window();
    silent_.reset();
    stop_mail_peers();
    WindowSuite::TearDown();
  }

  FirstAccount real_account() const {
    return {"Newcomer",
            kUser.name,
            kUser.password,
            servers_->imap.host(),
            servers_->imap.tls_port(),
            servers_->smtp.host(),
            servers_->smtp.tls_port()};
  }

  // Types `account` into the form, presses Test & save and waits for the
  // dialog's alert to say `expected` with the button usable again.
  ::testing::AssertionResult shows_error(const FirstAccount& account, const std::string& expected,
                                         std::chrono::milliseconds limit) {
    if (auto filled = fill_account_form(account); !filled) return filled;
    if (auto pressed = press_save(); !pressed) return pressed;
    const std::string look = "const d = dialogNamed(" + quoted(kAddAccountDialog) +
                             "); const a = d && d.querySelector('[role=alert]');"
                             "const b = d && control('测试并保存', d);"
                             "return !!a && a.innerText.includes(" +
                             quoted(expected) + ") && !!b && !b.disabled;";
    if (!wait_page(look, limit))
      return ::testing::AssertionFailure() << "no \"" << expected << "\"\n" << body_text();
    return ::testing::AssertionSuccess();
  }

  // The error text can push the dialog's button below its fold: a user
  // scrolls to it.
  ::testing::AssertionResult press_save() {
    page("const b = control('测试并保存', dialogNamed(" + quoted(kAddAccountDialog) +
         ")); if (b) b.scrollIntoView({block: 'center'}); return true;");
    return press("测试并保存", kAddAccountDialog);
  }

  // "立即同步", then until the status bar is back to "就绪".
  ::testing::AssertionResult sync_now() {
    if (auto pressed = press("立即同步"); !pressed) return pressed;
    if (!wait_page("const bar = document.querySelector('[data-testid=status-bar]');"
                   "return !!bar && bar.innerText.includes('就绪') && "
                   "!control('立即同步', bar).disabled;",
                   60s))
      return ::testing::AssertionFailure() << "the sync did not end\n" << body_text();
    return ::testing::AssertionSuccess();
  }

  std::unique_ptr<testing::ScriptedServer> silent_;
  uint16_t closed_port_ = 0;
};

TEST_F(AccountErrorsUi, TheUsualMistakesThenTheRealAccountAndSyncNow) {
  ASSERT_TRUE(
      open(session_->env(true, {"SSL_CERT_FILE=" + bundle_.string()}), mail_binary(KIV_MAIL_BIN)));
  ASSERT_TRUE(open_first_account_form());

  FirstAccount wrong_password = real_account();
  wrong_password.password = "not-the-password";
  FirstAccount nothing_listens = real_account();
  nothing_listens.imap_port = closed_port_;
  FirstAccount plain_port_with_ssl = real_account();
  plain_port_with_ssl.imap_port = servers_->imap.plain_port();
  FirstAccount silent_port = real_account();
  silent_port.imap_port = silent_->port();
  // A label over 63 characters: the name fails to resolve without any
  // query leaving the machine.
  FirstAccount no_such_host = real_account();
  no_such_host.imap_host = std::string(64, 'n') + ".example.test";

  struct Mistake {
    const char* name;
    FirstAccount account;
    std::string expected;
    std::chrono::milliseconds limit;
  };
  const std::vector<Mistake> mistakes = {
      {"wrong-password", wrong_password, kAuthFailed, 60s},
      {"nothing-listens", nothing_listens, kUnreachable, 60s},
      {"plain-port-with-ssl", plain_port_with_ssl, kTlsFailed, 60s},
      {"silent-port", silent_port, kTimedOut, 120s},
      {"no-such-host", no_such_host, kUnreachable, 60s},
  };
  for (const auto& mistake : mistakes) {
    SCOPED_TRACE(mistake.name);
    ASSERT_TRUE(shows_error(mistake.account, mistake.expected, mistake.limit));
    screenshot("account-error-" + std::string(mistake.name));
  }

  ASSERT_TRUE(fill_account_form(real_account()));
  ASSERT_TRUE(press_save());
  ASSERT_TRUE(wait_page("return !dialogNamed(" + quoted(kAddAccountDialog) + ");", 60s))
      << body_text();
  ASSERT_TRUE(wait_page("return !!rowWith(" + quoted(kSubject) + ");", 60s)) << body_text();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(sync_now());
  }
  screenshot("account-errors-synced");
  // The window still answers through its bridge.
  Value ping = invoke("ping", Value::object());
  EXPECT_TRUE(ping.is_object() && ping.contains("ok")) << ping.dump();
}

}  // namespace
}  // namespace kiv::e2e::account_errors
