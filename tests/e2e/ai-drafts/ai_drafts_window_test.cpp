// The assistant's drafts in the real window: with the whitelist autonomy
// level set, a chat turn whose model prepares a reply opens the review card
// with its level line and the risk note; the draft's body, which names a
// loopback recorder in an image and a Markdown link, stays the text of a
// plain field and nothing connects to the recorder; editing the recipient
// turns the direct send off for good and warns, and sending after editing
// delivers one copy to the edited recipient, which the task history then
// lists as sent; the history lists the turn's model facts. A draft of a
// mail-center message opened in the window goes to the mail center's queue,
// the history shows it queued, and its status check finds it queued, then
// sent once the mail center says so. The message box's microphone shows the transcription
// terms with only the https address as a link. kiv-mail runs under
// WebDriver on a virtual display against Dovecot and aiosmtpd on loopback,
// the mail-center fake with its account service, and the model fake; each
// state is kept as a screenshot beside the binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "base/json_value.h"
#include "tests/e2e/support/chat_completion.h"
#include "tests/e2e/support/mail_window_suite.h"
#include "tests/e2e/support/page_helpers.h"
#include "tests/e2e/support/webdriver.h"
#include "tests/support/injection/loopback_recorder.h"
#include "tests/support/servers/mail_center_fake.h"
#include "tests/support/servers/mail_servers.h"
#include "tests/support/servers/provider_fake.h"

namespace kiv::e2e::ai_drafts {
namespace {

namespace fs = std::filesystem;
using json::Value;
using namespace std::chrono_literals;

const testing::MailUser kUser = {"drafter@example.test", "drafter-secret"};
constexpr const char* kModelKey = "sk-ai-drafts-window-5c2e";
constexpr const char* kSender = "ann@partner.test";
constexpr const char* kEdited = "carl@partner.test";
constexpr const char* kCentreBox = "box@center.test";

const std::string kAsk = text_mail({.to = kUser.name,
                                    .subject = "Friday meeting",
                                    .body = "Can we meet on Friday at ten?\r\n\r\nAnn\r\n"});

// A reply body that would load or link the recorder if the card ever
// treated the draft as markup.
std::string hostile_body(const std::string& recorder) {
  return "好的，周五十点见。<img src=\"" + recorder + "/img.png\">\n![logo](" + recorder +
         "/md.png) 议程见 [这里](" + recorder + "/agenda)";
}

// The model: one draft of a reply to `message`, then a short answer.
testing::ProviderFake::Script drafting_model(std::string message, std::string body) {
  return [message, body](const testing::RecordedRequest& r, std::size_t index) {
    if (index == 0) {
      return chat_completion(
          r,
          tool_call_message("call_1", "draft_reply", Value{{"messageId", message}, {"body", body}}),
          "tool_calls");
    }
    return chat_completion(r, Value{{"role", "assistant"}, {"content", "草稿已准备好，请审阅。"}},
                           "stop");
  };
}

class AiDraftsUi : public MailWindowSuite {
 protected:
  AiDraftsUi() : MailWindowSuite("kiv-ai-drafts-window", KIV_E2E_OUT "/ai-drafts") {}

  void start_peers() override { ASSERT_TRUE(start_mail_peers(kUser, kAsk)); }

  // The window with the IMAP account synced, the model set up and the
  // autonomy level `level` with `whitelist`; answers the id of the seeded
  // message, empty on a failure.
  std::string open_with_account(const std::string& level, const Value& whitelist) {
    if (auto opened = open_mailbox(KIV_MAIL_BIN, "Drafter", {"Friday meeting"}); !opened) {
      ADD_FAILURE() << opened.message();
      return {};
    }
    if (auto model = use_model("assistant", kModelKey); !model) {
      ADD_FAILURE() << model.message();
      return {};
    }
    const Value autonomy = invoke(
        "ai_autonomy_set", Value{{"cfg", Value{{"level", level}, {"whitelist", whitelist}}}});
    if (autonomy["ok"] != true) {
      ADD_FAILURE() << autonomy.dump();
      return {};
    }
    return first_inbox_message();
  }

  // The panel from the title bar, on the mailbox the frame shows.
  ::testing::AssertionResult open_panel() {
    if (auto clicked = click("assistant-button"); !clicked) return clicked;
    if (!wait_page("const p = document.getElementById('mail-assistant');"
                   "return !!p && document.activeElement === "
                   "p.querySelector('[data-testid=assistant-input]');"))
      return ::testing::AssertionFailure() << "no assistant panel\n" << body_text();
    return ::testing::AssertionSuccess();
  }

  // Sends `question` as a turn and waits for the review card it opens.
  ::testing::AssertionResult ask_for_draft(const std::string& question) {
    auto box = driver_->find("[data-testid=assistant-input]");
    if (!box || !driver_->type_into(*box, question))
      return ::testing::AssertionFailure() << "could not type the question";
    if (auto sent = click("assistant-send"); !sent) return sent;
    if (!wait_page("return !!document.querySelector('[data-testid=draft-review]') &&"
                   " !document.querySelector('[data-testid=assistant-thinking]');",
                   2 * kWindowStep))
      return ::testing::AssertionFailure() << "no review card\n" << body_text();
    return ::testing::AssertionSuccess();
  }

  // The window at the whitelist level with the sender on the whitelist,
  // the panel open and a chat turn's draft of `body` under review.
  // Signed in to the vendor account as `vendor_user` first when one is named.
  ::testing::AssertionResult draft_in_review(const std::string& body,
                                             const std::string& vendor_user = {}) {
    // The model learns the message id once the mailbox has synced.
    auto message = std::make_shared<std::string>();
    provider_.emplace([message, body](const testing::RecordedRequest& r, std::size_t index) {
      return drafting_model(*message, body)(r, index);
    });
    *message = open_with_account("whitelistAuto",
                                 Value::array({Value{{"value", kSender}, {"domainRule", false}}}));
    if (message->empty())
      return ::testing::AssertionFailure() << "no seeded message\n" << body_text();
    if (!vendor_user.empty()) {
      if (auto signed_in = sign_in_vendor(vendor_user); !signed_in) return signed_in;
    }
    if (auto opened = open_panel(); !opened) return opened;
    return ask_for_draft("请帮我回复 Ann，确认周五十点的会议");
  }

  // The card closed after a send; a refusal it shows ends the wait.
  ::testing::AssertionResult sent_from_review() {
    if (!wait_page("return !document.querySelector('[data-testid=draft-review]') ||"
                   " !!document.querySelector('[data-testid=review-error]');",
                   2 * kWindowStep) ||
        page("return !!document.querySelector('[data-testid=draft-review]');") == true)
      return ::testing::AssertionFailure() << "the card stayed open\n" << body_text();
    return ::testing::AssertionSuccess();
  }

  std::string value_of(const std::string& testid) {
    const Value v = page("const e = document.querySelector('[data-testid=" + testid + "]');" +
                         "return e ? e.value : null;");
    return v.is_string() ? v.get<std::string>() : v.dump();
  }
  bool disabled(const std::string& testid) {
    return page("const e = document.querySelector('[data-testid=" + testid + "]');" +
                "return !!e && e.disabled;") == true;
  }
};

TEST_F(AiDraftsUi, AChatDraftOpensTheL3ReviewAndAnEditedRecipientTurnsTheDirectSendOff) {
  testing::LoopbackRecorder recorder;
  ASSERT_NE(recorder.port(), 0);
  const std::string body = hostile_body(recorder.origin());
  ASSERT_TRUE(draft_in_review(body));
  screenshot("review-open");

  // The level the back end has, and its risk note as plain text.
  EXPECT_EQ(page("return document.querySelector('[data-testid=draft-review]').dataset.level;"),
            "L3");
  EXPECT_EQ(text_of("review-level-hint"),
            "当前自治度 L3（白名单自动）：命中白名单的收件人会自动发送。");
  EXPECT_EQ(text_of("review-l3-risk"),
            "风险提示：自动发送经 SMTP 直出，**无法撤回**，也无法放进已发送文件夹的撤销范围。");
  EXPECT_EQ(page("return document.querySelector('[data-testid=review-l3-risk]').children.length;"),
            0);
  EXPECT_EQ(text_of("review-from-fixed"), std::string("发件账户：") + kUser.name);
  EXPECT_EQ(value_of("review-to"), kSender);
  EXPECT_EQ(value_of("review-subject"), "Re: Friday meeting");
  // The reply composition puts the quoted original below the model's text.
  EXPECT_TRUE(value_of("review-body").starts_with(body)) << value_of("review-body");
  EXPECT_FALSE(disabled("review-send-direct"));
  EXPECT_FALSE(disabled("review-send-edited"));
  EXPECT_EQ(page("return document.getElementById('mail-assistant')"
                 ".querySelectorAll('img, a, script, iframe').length;"),
            0);

  // A changed recipient is a human edit for the rest of the card's life.
  auto to = driver_->find("[data-testid=review-to]");
  ASSERT_TRUE(to);
  ASSERT_TRUE(driver_->type_into(*to, kEdited));
  ASSERT_TRUE(
      wait_page("return !!document.querySelector('[data-testid=review-recipient-changed]');"))
      << body_text();
  EXPECT_EQ(text_of("review-recipient-changed"),
            "收件人已被改动。改动收件人属于人工编辑行为，请确认后再发送。");
  EXPECT_EQ(value_of("review-to"), kEdited);
  EXPECT_TRUE(disabled("review-send-direct"));
  EXPECT_FALSE(disabled("review-send-edited"));
  ASSERT_TRUE(driver_->type_into(*to, kSender));
  EXPECT_TRUE(disabled("review-send-direct"));
  screenshot("review-recipient-changed");

  // The history holds the turn's model calls with their token counts.
  ASSERT_TRUE(press("关闭", "AI 代回 · 审阅"));
  ASSERT_TRUE(wait_page("return !document.querySelector('[data-testid=draft-review]');"));
  ASSERT_TRUE(click("receipts-summary"));
  ASSERT_TRUE(
      wait_page("return document.querySelectorAll('[data-testid=receipt-tokens]').length > 0;"))
      << body_text();
  const std::regex summary("任务记录 · [0-9]+");
  const std::string line = text_of("receipts-summary");
  EXPECT_TRUE(std::regex_match(line, summary)) << line;
  EXPECT_EQ(page("return [...document.querySelectorAll('[data-testid=receipt-tokens]')]"
                 ".every((e) => e.textContent === '输入 40 / 输出 10 tokens');"),
            true)
      << body_text();
  // Closing the card kept the draft waiting for review.
  ASSERT_TRUE(
      wait_page("return !!document.querySelector('[data-testid=assistant-pending-draft]');"))
      << body_text();
  EXPECT_EQ(text_of("assistant-pending-draft"), "审阅草稿：Re: Friday meeting");
  screenshot("receipts");

  auto received = servers_->smtp.received();
  ASSERT_TRUE(received) << received.error();
  EXPECT_TRUE(received->empty());
  EXPECT_TRUE(holds([&] { return recorder.connections() == 0; }, 5s))
      << ::testing::PrintToString(recorder.first_bytes());
}

// The microphone of the assistant's message box asks for the transcription
// terms first: the https terms address is the one link (opened by the
// system browser), another stays text, and dismissing ends the check.
TEST_F(AiDraftsUi, TheMicrophoneShowsTheTranscriptionTermsWithOnlyAnHttpsLink) {
  constexpr const char* kVendorUser = "vendor-user-ai-drafts";
  center_->account().add_user(
      {kVendorUser, "drafter@kiv.test", Value{{"email", "drafter@kiv.test"}}});
  center_->account().set_voice_disclosures(
      Value::array({Value{{"reviewId", "voice-review-1"},
                          {"provider", "Speech Provider"},
                          {"termsUrl", "https://speech.example.test/terms"},
                          {"retention", "不保留"},
                          {"deletion", "即时删除"},
                          {"processingRegion", "EU"}},
                    Value{{"reviewId", "voice-review-2"},
                          {"provider", "Plain <b>Provider</b>"},
                          {"termsUrl", "http://127.0.0.1:9/terms"},
                          {"retention", ""},
                          {"deletion", ""},
                          {"processingRegion", "US"}}}));
  session_->install_recording_opener({"x-scheme-handler/https"}, root() / "opened.txt");
  provider_.emplace(drafting_model("", ""));
  ASSERT_FALSE(open_with_account("confirmAll", Value::array()).empty()) << body_text();
  ASSERT_TRUE(sign_in_vendor(kVendorUser));

  ASSERT_TRUE(open_panel());
  ASSERT_EQ(page("return document.querySelector('[data-testid=voice-button]')"
                 ".getAttribute('aria-label');"),
            "开始语音输入");
  ASSERT_TRUE(click("voice-button"));
  ASSERT_TRUE(
      wait_page("return document.querySelectorAll('[data-testid=voice-provider]').length === 2;"))
      << body_text();
  const std::string terms = "document.querySelector('[data-testid=voice-terms]')";
  EXPECT_EQ(page("return " + terms + ".getAttribute('aria-label');"), "语音转写数据处理说明");
  EXPECT_EQ(page("return [..." + terms +
                 ".querySelectorAll('[data-testid=voice-provider]')].map((p) => p.textContent);"),
            Value::array({"Speech ProviderEU不保留即时删除", "Plain <b>Provider</b>US"}));
  EXPECT_EQ(page("return [..." + terms +
                 ".querySelectorAll('a')].map((a) => [a.href, a.target, a.rel]);"),
            Value::array({Value::array(
                {"https://speech.example.test/terms", "_blank", "noopener noreferrer"})}));
  EXPECT_EQ(page("return " + terms + ".querySelectorAll('b, img, iframe').length;"), 0);
  EXPECT_TRUE(disabled("voice-button"));
  screenshot("voice-terms");

  ASSERT_TRUE(press("Speech Provider", "[data-testid=voice-terms]"));
  ASSERT_TRUE(eventually([&] {
    return read_file(root() / "opened.txt").find("https://speech.example.test/terms") !=
           std::string::npos;
  })) << read_file(root() / "opened.txt");
  ASSERT_TRUE(press("关闭提示", "[data-testid=voice-terms]"));
  ASSERT_TRUE(wait_page("return !document.querySelector('[data-testid=voice-terms]');"));
  EXPECT_FALSE(disabled("voice-button"));
}

TEST_F(AiDraftsUi, SendingAfterEditingDeliversOneCopyToTheEditedRecipient) {
  const std::string body = "好的，周五十点见。";
  center_->account().add_user(
      {"vendor-user-sender", "drafter@kiv.test", Value{{"email", "drafter@kiv.test"}}});
  ASSERT_TRUE(draft_in_review(body, "vendor-user-sender"));
  auto to = driver_->find("[data-testid=review-to]");
  ASSERT_TRUE(to);
  ASSERT_TRUE(driver_->type_into(*to, kEdited));
  ASSERT_TRUE(
      wait_page("return !!document.querySelector('[data-testid=review-recipient-changed]');"));
  ASSERT_TRUE(click("review-send-edited"));
  ASSERT_TRUE(sent_from_review());

  // One copy, to the edited recipient only.
  ASSERT_TRUE(eventually([&] {
    auto received = servers_->smtp.received();
    return received && !received->empty();
  }));
  auto received = servers_->smtp.received();
  ASSERT_TRUE(received) << received.error();
  ASSERT_EQ(received->size(), 1u);
  EXPECT_EQ(received->front().rcpt_to, std::vector<std::string>{kEdited});
  EXPECT_NE(received->front().data.find("Subject: Re: Friday meeting\r\n"), std::string::npos)
      << received->front().data;

  // The history shows the delivery as sent, and the draft no longer waits.
  ASSERT_TRUE(click("receipts-summary"));
  ASSERT_TRUE(
      wait_page("return [...document.querySelectorAll('[data-testid=receipt]')]"
                ".some((r) => r.textContent.endsWith(' · 已发送'));"))
      << body_text();
  EXPECT_EQ(
      page("return document.querySelectorAll('[data-testid=assistant-pending-draft]').length;"), 0);
  screenshot("sent");
  EXPECT_TRUE(holds(
      [&] {
        auto again = servers_->smtp.received();
        return again && again->size() == 1;
      },
      3s));
}

TEST_F(AiDraftsUi, ACentreDraftIsQueuedAndTheStatusCheckFindsItSent) {
  center_->set_mailboxes("sub-1", {{kCentreBox, "Box", true}});
  const std::string message = center_->add_message({.mailbox = kCentreBox,
                                                    .subject = "Budget review",
                                                    .sender = "Dana <dana@partner.test>",
                                                    .recipients = {kCentreBox},
                                                    .text_body = "Can you confirm the budget?"});
  auto reply_to = std::make_shared<std::string>();
  provider_.emplace([reply_to](const testing::RecordedRequest& r, std::size_t index) {
    return drafting_model(*reply_to, "预算没问题。")(r, index);
  });
  center_->account().add_user(
      {"vendor-user-centre", "drafter@kiv.test", Value{{"email", "drafter@kiv.test"}}});
  ASSERT_FALSE(open_with_account("confirmSend", Value::array()).empty()) << body_text();
  ASSERT_TRUE(sign_in_vendor("vendor-user-centre"));

  // The mail-center mailbox, signed in through the page's bridge; the
  // frame learns of it on a reload (a marker on the old document tells the
  // two apart).
  const Value started = invoke("center_auth_start", Value{{"origin", center_->origin()}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  ASSERT_TRUE(center_->confirm(started["data"]["flow"], "sub-1"));
  const Value done = invoke("center_auth_poll", Value{{"flow", started["data"]["flow"]}});
  ASSERT_EQ(done["ok"], true) << done.dump();
  const Value added =
      invoke("center_accounts_add", Value{{"connectionId", done["data"]["connection"]["id"]},
                                          {"addresses", Value::array({kCentreBox})}});
  ASSERT_EQ(added["ok"], true) << added.dump();
  const std::string account = added["data"][0]["id"];
  const std::string mailbox = "center:" + account;
  *reply_to = mailbox + ":" + message;
  page("window.kivBeforeReload = true; location.reload(); return true;");
  ASSERT_TRUE(wait_page("return !window.kivBeforeReload && !!rowWith('Friday meeting');", 90s))
      << body_text();

  // The assistant reads mail-center mail from what the window has read:
  // the user opens the inbox and the message first.
  ASSERT_TRUE(press("收件箱", std::string("[aria-label=\"Box ") + kCentreBox + "\"]"));
  ASSERT_TRUE(
      wait_page("return !!document.querySelector('[data-testid=center-mailbox]') && "
                "!!rowWith('Budget review');",
                90s))
      << body_text();
  ASSERT_TRUE(open_row("Budget review"));
  // The reader shows a message once its detail, body and all, has come.
  ASSERT_TRUE(
      wait_page("const r = document.querySelector('[data-testid=center-mailbox] "
                "[data-testid=reader-pane]'); return !!r && "
                "r.textContent.includes('Budget review');",
                90s))
      << body_text();
  // The sender came as "Name <addr>": the header shows the name and the
  // address in one pair of brackets, not the whole text bracketed again.
  EXPECT_EQ(page("const h = document.querySelector('[data-testid=center-mailbox] "
                 "[data-testid=reader-pane] h1').nextElementSibling;"
                 "return h.textContent.includes('Dana <dana@partner.test>') && "
                 "!h.textContent.includes('<Dana');"),
            true)
      << body_text();

  // The assistant works on the mailbox the frame shows.
  ASSERT_TRUE(open_panel());
  EXPECT_EQ(value_of("assistant-mailbox"), mailbox);
  // The mail center keeps the item pending until the test says it was sent.
  center_->set_send_delay(1h);
  ASSERT_TRUE(ask_for_draft("请回复 Dana 确认预算"));
  EXPECT_EQ(value_of("review-to"), "dana@partner.test");
  // Two mailboxes: the card offers the choice, set to the draft's own.
  EXPECT_EQ(value_of("review-account"), mailbox);
  ASSERT_TRUE(click("review-send-direct"));
  ASSERT_TRUE(sent_from_review());
  EXPECT_EQ(text_of("assistant-scope-notice"), "已提交发送队列，可在任务记录中查询投递结果。");
  const auto outbound = center_->outbound(kCentreBox);
  ASSERT_EQ(outbound.size(), 1u);
  const std::string item = outbound[0]["id"];
  EXPECT_EQ(outbound[0]["status"], "pending");
  EXPECT_EQ(outbound[0]["payload"]["to"], Value::array({"dana@partner.test"}));
  EXPECT_EQ(outbound[0]["payload"]["subject"], "Re: Budget review");

  // Queued in the history; a check while the mail center still sends it
  // keeps it queued, and once the mail center says sent the check says so.
  ASSERT_TRUE(click("receipts-summary"));
  const std::string centre_row =
      "[...document.querySelectorAll('[data-testid=receipt]')]"
      ".find((r) => r.querySelector('code').textContent.startsWith('center-'))";
  const auto row_reads = [&](const std::string& state) {
    return wait_page("const r = " + centre_row +
                     "; return !!r && r.querySelector('[data-testid=receipt-state]').textContent "
                     "=== " +
                     quoted(state) + ";");
  };
  const auto check_status = [&] {
    auto check = driver_->element_from("return " + centre_row +
                                       ".querySelector('[data-testid=receipt-reconcile]');");
    return check && driver_->click_element(*check);
  };
  const auto result_reads = [&](const std::string& text) {
    return wait_page(
        "const r = document.querySelector('[data-testid=receipts-result]');"
        "if (!r || r.textContent !== " +
        quoted(text) + ") return false; r.scrollIntoView({block: 'end'}); return true;");
  };
  ASSERT_TRUE(row_reads("已排队")) << body_text();
  page("(" + centre_row + ").scrollIntoView({block: 'end'}); return true;");
  screenshot("centre-queued");
  ASSERT_TRUE(check_status()) << body_text();
  ASSERT_TRUE(result_reads("已排队")) << body_text();
  EXPECT_TRUE(row_reads("已排队")) << body_text();

  ASSERT_TRUE(center_->set_outbound_status(item, "sent"));
  ASSERT_TRUE(check_status()) << body_text();
  ASSERT_TRUE(result_reads("已发送")) << body_text();
  ASSERT_TRUE(row_reads("已发送")) << body_text();
  screenshot("centre-sent");
  // Asked twice, posted once.
  EXPECT_EQ(center_->requests("POST", "/api/v1/mail/desktop/outbound").size(), 1u);
  const auto asked = center_->requests("GET", "/api/v1/mail/desktop/outbound");
  EXPECT_EQ(std::ranges::count_if(asked,
                                  [&](const testing::CenterRecordedRequest& r) {
                                    return r.query_value("id") == item;
                                  }),
            2);
}

}  // namespace
}  // namespace kiv::e2e::ai_drafts
