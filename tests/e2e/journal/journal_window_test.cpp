// A damaged AI journal in the real window: after a start whose journal file
// had 36 bytes written over its header, the window opens with the synced
// mail, its notice names the file and SQLite's reason, and the assistant
// answers that the AI features are off instead of running. Moving the file
// aside from the notice keeps it under a new name and tells the user to
// check unconfirmed AI sends by hand; the assistant then answers through the
// model fake with a fresh journal, which lists the turn. kiv-mail runs under
// WebDriver on a virtual display against Dovecot and aiosmtpd on loopback
// and the model fake; each state is kept as a screenshot beside the binary.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/json_value.h"
#include "tests/e2e/support/chat_completion.h"
#include "tests/e2e/support/mail_window_suite.h"
#include "tests/e2e/support/page_helpers.h"
#include "tests/support/servers/provider_fake.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::e2e::journal {
namespace {

namespace fs = std::filesystem;
using json::Value;
using namespace std::chrono_literals;

const testing::MailUser kUser = {"keeper@example.test", "keeper-secret"};
constexpr const char* kModelKey = "sk-journal-window-7a41";
constexpr const char* kAnswer = "周五十点可以。";

const std::string kAsk = text_mail({.to = kUser.name,
                                    .subject = "Friday meeting",
                                    .body = "Can we meet on Friday at ten?\r\n\r\nAnn\r\n"});

class JournalUi : public MailWindowSuite {
 protected:
  JournalUi() : MailWindowSuite("kiv-journal-window", KIV_E2E_OUT "/journal") {}

  void start_peers() override {
    ASSERT_TRUE(start_mail_peers(kUser, kAsk));
    provider_.emplace([](const testing::RecordedRequest& r, std::size_t) {
      return chat_completion(r, Value{{"role", "assistant"}, {"content", kAnswer}}, "stop");
    });
  }

  ::testing::AssertionResult open_window_here() { return open_mail_window(KIV_MAIL_BIN); }

  fs::path journal_file() const {
    return session_->data_dir() / "com.zembrik.mail" / "ai-execution" / "production.sqlite";
  }

  // The assistant panel from the title bar, a question sent in it.
  ::testing::AssertionResult ask(const std::string& question) {
    if (page("return !!document.querySelector('[data-testid=assistant-input]');") != true) {
      if (auto clicked = click("assistant-button"); !clicked) return clicked;
      if (!wait_page("return !!document.querySelector('[data-testid=assistant-input]');"))
        return ::testing::AssertionFailure() << "no assistant panel\n" << body_text();
    }
    auto box = driver_->find("[data-testid=assistant-input]");
    if (!box || !driver_->type_into(*box, question))
      return ::testing::AssertionFailure() << "could not type the question";
    return click("assistant-send");
  }
};

TEST_F(JournalUi, TheWindowOpensWithTheMailSaysWhatIsWrongAndMovesTheFileAside) {
  // A first start: the account synced and the model set up.
  ASSERT_TRUE(open_mailbox(KIV_MAIL_BIN, "Keeper", {"Friday meeting"}));
  ASSERT_TRUE(use_model("assistant", kModelKey));
  close_window();

  // 36 bytes over the header of the journal the first start left closed:
  // the program may still be ending when it has left the bus, its last
  // connection folding the log into the file.
  ASSERT_TRUE(eventually([&] { return !fs::exists(journal_file().string() + "-wal"); }, 60s))
      << "the journal's log stayed";
  auto bytes = kiv::testing::read_file(journal_file());
  ASSERT_TRUE(bytes) << bytes.error();
  const std::string damaged = std::string(36, '#') + bytes->substr(36);
  ASSERT_TRUE(kiv::testing::write_file(journal_file(), damaged));

  // The window opens with the mail and says what is wrong.
  ASSERT_TRUE(open_window_here());
  ASSERT_TRUE(wait_page("return !!rowWith('Friday meeting');", 90s)) << body_text();
  ASSERT_TRUE(wait_page("return !!document.querySelector('[data-testid=journal-problem]');"))
      << body_text();
  EXPECT_EQ(text_of("journal-problem"),
            "AI 执行记录文件无法使用：" + journal_file().string() +
                "（原因：file is not a database）。邮件的阅读与收发不受影响。");
  screenshot("journal-unusable");

  // The assistant answers that the AI features are off; nothing reaches the model.
  ASSERT_TRUE(ask("周五的会议时间合适吗？"));
  ASSERT_TRUE(wait_page("return !!document.querySelector('[data-testid=assistant-error]');"))
      << body_text();
  EXPECT_NE(text_of("assistant-error").find("AI 功能已停用"), std::string::npos)
      << text_of("assistant-error");
  EXPECT_EQ(provider_->requests().size(), 0u);
  screenshot("assistant-off");

  // Moved aside from the notice: kept under a new name, the user told to
  // check unconfirmed sends by hand.
  ASSERT_TRUE(click("journal-move-aside"));
  ASSERT_TRUE(wait_page("return !!document.querySelector('[data-testid=journal-moved]');"))
      << body_text();
  const std::string moved = text_of("journal-moved");
  const std::string prefix = "原文件已改名保存为 " + journal_file().string() + ".damaged-";
  ASSERT_TRUE(moved.starts_with(prefix)) << moved;
  const std::string moved_path =
      moved.substr(std::string("原文件已改名保存为 ").size(),
                   moved.find("，") - std::string("原文件已改名保存为 ").size());
  EXPECT_EQ(kiv::testing::read_file(moved_path).value_or(""), damaged);
  EXPECT_NE(body_text().find("此前结果未确认的 AI 发送请到邮箱的“已发送”中手动核对"),
            std::string::npos);
  screenshot("journal-moved");

  // The AI works again, with a fresh journal.
  ASSERT_TRUE(ask("周五的会议时间合适吗？"));
  ASSERT_TRUE(
      wait_page("return [...document.querySelectorAll('[data-testid=assistant-reply-text]')]"
                ".some((e) => e.textContent.includes('" +
                    std::string(kAnswer) + "'));",
                2 * kWindowStep))
      << body_text();
  EXPECT_GE(provider_->requests().size(), 1u);
  const Value facts = invoke("ai_execution_facts", Value::object());
  ASSERT_EQ(facts["ok"], true) << facts.dump();
  EXPECT_FALSE(facts["data"].empty());
  ASSERT_TRUE(click("journal-notice-close"));
  ASSERT_TRUE(wait_page("return !document.querySelector('[data-testid=journal-notice]');"));
  screenshot("assistant-answers");
}

}  // namespace
}  // namespace kiv::e2e::journal
