// The contact profile in the real window: Ctrl+I opens the profile of the
// selected message's sender with the mail exchanged; "提取承诺" asks the
// model fake for the thread's commitments and lists them, their wording
// shown as text; "转为日程" makes an event that its message's schedule hint
// offers with "加入提醒", which confirms it; "忽略" drops a commitment from
// the list for good. An invitation that kiv-invoke synced and scanned on
// the same data directory before the window opened shows in its message's
// hint, confirmed. kiv-mail
// runs under WebDriver on a virtual display against Dovecot on loopback,
// the account fake and a model fake; run by CTest under xvfb-run and
// dbus-run-session.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/digest.h"
#include "base/json_value.h"
#include "tests/e2e/support/chat_completion.h"
#include "tests/e2e/support/mail_window_suite.h"
#include "tests/e2e/support/page_helpers.h"
#include "tests/e2e/support/webdriver.h"
#include "tests/support/kiv-invoke/tests/invoke_session.h"
#include "tests/support/servers/mail_servers.h"

namespace kiv::e2e::contact_profile {
namespace {

namespace fs = std::filesystem;
using json::Value;
using namespace std::chrono_literals;

const testing::MailUser kUser = {"prof@example.test", "prof-secret"};
constexpr const char* kModelKey = "sk-profile-window-5d1a";
// Wording that would load from loopback if it were ever drawn as markup.
constexpr const char* kPromise = "send the <img src=\"http://127.0.0.1:9/p.png\"> slides";
constexpr const char* kReview = "review the slides";

std::string plan_mail(int day, const std::string& body) {
  return text_mail({.from = "Bob Stone <bob@partner.test>",
                    .to = kUser.name,
                    .subject = "Plan",
                    .date = std::to_string(day) + " Dec 2026 10:00:00 +0000",
                    .body = body + "\r\n"});
}

class ContactProfileUi : public MailWindowSuite {
 protected:
  ContactProfileUi() : MailWindowSuite("kiv-contact-profile", KIV_E2E_OUT "/contacts") {}

  void start_peers() override {
    ASSERT_TRUE(start_mail_servers(kUser, {plan_mail(1, "Here is the plan."),
                                           plan_mail(2, "I will send the slides on Friday.")}));
  }
};

TEST_F(ContactProfileUi, CtrlIOpensTheSendersProfileExtractsAndDismisses) {
  ASSERT_TRUE(start_account_fake());
  const std::string found =
      Value{{"items",
             Value::array(
                 {Value{{"who", "them"},
                        {"what", kPromise},
                        {"dueHint", "2026-12-18"},
                        {"confidence", 0.95}},
                  Value{{"who", "me"}, {"what", kReview}, {"dueHint", ""}, {"confidence", 0.9}}})}}
          .dump();
  provider_.emplace(
      [found](const testing::RecordedRequest&, std::size_t) { return chat_reply(found); });
  ASSERT_TRUE(open_mailbox(KIV_MAIL_BIN, "Prof", {"I will send the slides"}));
  ASSERT_TRUE(use_model("summarizer", kModelKey));
  ASSERT_TRUE(open_message("Plan", "I will send the slides"));

  // Ctrl+I: the sender's profile.
  page(
      "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'i', ctrlKey: true, bubbles: "
      "true}));"
      "return true;");
  // Drawn at once with the address's defaults, then with the loaded profile.
  ASSERT_TRUE(
      wait_page("const n = document.querySelector('[data-testid=profile-name]');"
                "return !!n && n.textContent === 'Bob Stone';"))
      << body_text();
  EXPECT_EQ(text_of("profile-addr"), "bob@partner.test");
  EXPECT_EQ(text_of("profile-stats"), "收到 2 封 · 发出 0 封 · 1 个会话 · 0 封带附件");
  EXPECT_FALSE(
      page("return !!document.querySelector('[data-testid=profile-timeline-empty]');").get<bool>());
  EXPECT_TRUE(
      page("return !!document.querySelector('[data-testid=profile-no-commitments]');").get<bool>());
  screenshot("contact-profile-open");

  // The thread's commitments from the model fake, the wording as text.
  ASSERT_TRUE(click("thread-extract-plan"));
  ASSERT_TRUE(wait_page(
      "return document.querySelectorAll('[data-testid^=commit-who-]').length === 2;", 60s))
      << body_text();
  ASSERT_EQ(provider_->requests().size(), 1u);
  const Value ids = page(
      "return [...document.querySelectorAll('[data-testid^=commit-who-]')]"
      ".map(e => e.getAttribute('data-testid').slice('commit-who-'.length));");
  ASSERT_TRUE(ids.is_array() && ids.size() == 2) << ids.dump();
  std::string promise, review;
  for (const Value& id : ids) {
    const std::string cid = id.get<std::string>();
    (text_of("commit-" + cid).find(kPromise) != std::string::npos ? promise : review) = cid;
  }
  ASSERT_FALSE(promise.empty() || review.empty()) << body_text();
  EXPECT_EQ(text_of("commit-who-" + promise), "对方承诺");
  EXPECT_EQ(text_of("commit-who-" + review), "我方承诺");
  EXPECT_EQ(text_of("commit-due-" + promise), "2026-12-18");
  EXPECT_EQ(page("return document.querySelector('[data-testid=contact-profile]')"
                 ".querySelectorAll('img, a, script, iframe').length;"),
            0);
  screenshot("contact-profile-commitment");

  // Scheduled: it leaves the list, and its message's hint offers the reminder.
  ASSERT_TRUE(click("commit-schedule-" + promise));
  ASSERT_TRUE(wait_page("return !document.querySelector('[data-testid=commit-" + promise + "]');"))
      << body_text();
  // Dismissed: gone from the list, and it stays gone when found again.
  ASSERT_TRUE(click("commit-dismiss-" + review));
  ASSERT_TRUE(wait_page("return !!document.querySelector('[data-testid=profile-no-commitments]');"))
      << body_text();
  ASSERT_TRUE(click("thread-extract-plan"));
  ASSERT_TRUE(eventually([&] { return provider_->requests().size() == 2; }, 60s));
  ASSERT_TRUE(
      wait_page("const b = document.querySelector('[data-testid=thread-extract-plan]');"
                "return !!b && !b.disabled;"));
  EXPECT_TRUE(holds(
      [&] {
        return page("return !!document.querySelector('[data-testid=profile-no-commitments]');") ==
               Value(true);
      },
      3s));
  screenshot("contact-profile-dismissed");

  // The event's message shows it in the reader's hint; "加入提醒" confirms it.
  ASSERT_TRUE(
      page("document.querySelector('[role=dialog] button[aria-label]').click(); return true;")
          .is_boolean());
  ASSERT_TRUE(wait_page("return !document.querySelector('[data-testid=contact-profile]');"));
  const std::string event = "ev-" + digest::fnv1a64_hex(promise);
  for (const char* text : {"Here is the plan", "I will send the slides"}) {
    ASSERT_TRUE(open_row(text));
    if (wait_page("return !!document.querySelector('[data-testid=schedule-hint-" + event + "]');",
                  10s))
      break;
  }
  ASSERT_TRUE(
      wait_page("return !!document.querySelector('[data-testid=schedule-confirm-" + event + "]');"))
      << body_text();
  EXPECT_EQ(text_of("schedule-confirm-" + event), "加入提醒");
  EXPECT_NE(text_of("schedule-hint-" + event).find("待跟进：send the <img"), std::string::npos)
      << text_of("schedule-hint-" + event);
  ASSERT_TRUE(click("schedule-confirm-" + event));
  ASSERT_TRUE(
      wait_page("return !!document.querySelector('[data-testid=schedule-open-" + event + "]');"))
      << body_text();
  screenshot("contact-profile-schedule-hint");
}

TEST_F(ContactProfileUi, InvitationScannedBeforehandShowsConfirmedInItsHint) {
  // The invitation as a calendar program sends it (icalendar, Python's
  // email package): a text/calendar part.
  const fs::path made = root() / "invitations";
  fs::create_directories(made);
  const std::string make = std::string("/usr/bin/python3 ") + KIV_SOURCE_DIR +
                           "/tests/support/kiv-invoke/tests/make_invitations.py " + made.string();
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  const std::vector<testing::SeedMessage> invitation = {
      {.bytes = read_file(made / "calendar_part.eml"), .flags = {}, .internal_date = {}}};
  ASSERT_TRUE(servers_->imap.append(kUser.name, "INBOX", invitation));

  // Before the window: kiv-invoke on the window's own data directory adds
  // the account, syncs it and scans the invitation's message.
  const std::vector<std::string> env = session_->env(false, {"SSL_CERT_FILE=" + bundle_.string()});
  std::string event;
  {
    testing::InvokeSession invoke(KIV_INVOKE_BIN, env);
    ASSERT_TRUE(invoke.running());
    const Value account{{"id", "c"},
                        {"displayName", "Prof"},
                        {"email", kUser.name},
                        {"imapHost", servers_->imap.host()},
                        {"imapPort", servers_->imap.tls_port()},
                        {"imapTls", "ssl"},
                        {"smtpHost", servers_->smtp.host()},
                        {"smtpPort", servers_->smtp.tls_port()},
                        {"smtpTls", "ssl"},
                        {"smtpRoute", "system"},
                        {"useProxy", false},
                        {"authMethod", "password"},
                        {"oauth", nullptr},
                        {"colorIndex", 0},
                        {"signature", nullptr},
                        {"disabled", false}};
    const Value added =
        invoke.resolve("account_add", {{"cfg", account}, {"password", kUser.password}});
    ASSERT_EQ(added["ok"], true) << added.dump() << invoke.err();
    ASSERT_EQ(invoke.resolve("sync_account", {{"accountId", "c"}})["ok"], true) << invoke.err();
    // The two plan mails come first; the invitation is the third.
    const std::string message = "c:c:INBOX:3";
    const Value scanned = invoke.resolve("ai_schedule_scan_message", {{"messageId", message}});
    ASSERT_EQ(scanned, (Value{{"ok", true}, {"data", 1}})) << scanned.dump();
    const Value hint = invoke.resolve("ai_schedule_hint", {{"messageId", message}});
    ASSERT_EQ(hint["data"].size(), 1u) << hint.dump();
    ASSERT_EQ(hint["data"][0]["confirmed"], true) << hint.dump();
    event = hint["data"][0]["id"].get<std::string>();
  }

  ASSERT_TRUE(open_mail_window(KIV_MAIL_BIN));
  ASSERT_TRUE(wait_page("return !!rowWith('See the invitation');", 90s)) << body_text();
  ASSERT_TRUE(open_row("See the invitation"));
  // Confirmed already: the hint offers to open the event, not to add it.
  ASSERT_TRUE(wait_page(
      "return !!document.querySelector('[data-testid=schedule-open-" + event + "]');", 30s))
      << body_text();
  EXPECT_FALSE(
      page("return !!document.querySelector('[data-testid=schedule-confirm-" + event + "]');")
          .get<bool>());
  EXPECT_NE(text_of("schedule-hint-" + event).find("Quarterly planning review"), std::string::npos)
      << text_of("schedule-hint-" + event);
  screenshot("contact-profile-scanned-invitation");
}

}  // namespace
}  // namespace kiv::e2e::contact_profile
