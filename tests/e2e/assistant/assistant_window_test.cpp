// The assistant panel in the real window: "More" → "AI 助手" opens the
// panel on the mailbox shown; one turn, in which the model fake first asks
// for a mailbox search and then answers with markup, a Markdown image and a
// link naming a loopback recorder, shows that answer as literal text with
// its egress line, and nothing connects to the recorder. kiv-mail runs
// under WebDriver on a virtual display against Dovecot on loopback, the
// account fake and the model fake; run by CTest under xvfb-run and
// dbus-run-session. Each state is kept as a screenshot beside the binary.
// A second question of the same conversation carries the first exchange to
// the model, as the model fake records it.
#include <gtest/gtest.h>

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

namespace kiv::e2e::assistant {
namespace {

namespace fs = std::filesystem;
using json::Value;
using namespace std::chrono_literals;

const testing::MailUser kUser = {"helper@example.test", "helper-secret"};
constexpr const char* kModelKey = "sk-assistant-window-8b1f";
constexpr const char* kQuestion = "帮我找一下季度计划的邮件";

const std::string kPlan = text_mail({.to = kUser.name,
                                     .subject = "Quarterly plan",
                                     .body = "The plan for next quarter is ready; please confirm "
                                             "the meeting on Friday.\r\n\r\nAnn\r\n"});

// An answer that would load, link or run from the recorder if the page
// ever treated model output as markup.
std::string hostile_answer(const std::string& recorder) {
  return "找到 1 封：Quarterly plan。<img src=\"" + recorder + "/img.png\">\n![logo](" + recorder +
         "/md.png) 详见 [计划](" + recorder + "/link)";
}

// The model: a search first, then the answer.
testing::ProviderFake::Script model(std::string recorder) {
  return [recorder](const testing::RecordedRequest& r, std::size_t index) {
    if (index == 0) {
      return chat_completion(
          r, tool_call_message("call_1", "search_mails", Value{{"query", "Quarterly"}}),
          "tool_calls");
    }
    return chat_completion(r, Value{{"role", "assistant"}, {"content", hostile_answer(recorder)}},
                           "stop");
  };
}

class AssistantUi : public MailWindowSuite {
 protected:
  AssistantUi() : MailWindowSuite("kiv-assistant-window", KIV_E2E_OUT "/assistant") {}

  void start_peers() override { ASSERT_TRUE(start_mail_peers(kUser, kPlan)); }

  // Opens the window on the seeded inbox with the assistant slot on the
  // model fake, then the panel from the "more" menu (not the title bar's
  // own button).
  void open_assistant() {
    ASSERT_TRUE(open_mailbox(KIV_MAIL_BIN, "Helper", {"Quarterly plan"}));
    ASSERT_TRUE(use_model("assistant", kModelKey));
    ASSERT_TRUE(press("更多选项"));
    auto item = driver_->element_from(
        "return [...document.querySelectorAll('[role=menuitem]')]"
        ".find((e) => e.textContent.trim() === 'AI 助手') || null;");
    ASSERT_TRUE(item) << body_text();
    ASSERT_TRUE(driver_->click_element(*item));
  }
};

TEST_F(AssistantUi, OneTurnFromTheMoreMenuShowsTheAnswerAsTextAndFetchesNothing) {
  testing::LoopbackRecorder recorder;
  ASSERT_NE(recorder.port(), 0);
  provider_.emplace(model(recorder.origin()));
  open_assistant();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(
      wait_page("const p = document.getElementById('mail-assistant');"
                "return !!p && !!p.querySelector('[data-testid=assistant-welcome]') &&"
                " document.activeElement === p.querySelector('[data-testid=assistant-input]');"))
      << body_text();
  EXPECT_EQ(
      page("return document.querySelector('[data-testid=assistant-mailbox]').selectedOptions[0]"
           ".textContent;"),
      kUser.name);
  screenshot("assistant-open");

  auto box = driver_->find("[data-testid=assistant-input]");
  ASSERT_TRUE(box);
  ASSERT_TRUE(driver_->type_into(*box, kQuestion));
  ASSERT_TRUE(
      wait_page("const b = document.querySelector('[data-testid=assistant-send]');"
                "return !!b && !b.disabled;"));
  ASSERT_TRUE(driver_->click("[data-testid=assistant-send]"));
  ASSERT_TRUE(
      wait_page("return !document.querySelector('[data-testid=assistant-thinking]') &&"
                " !!document.querySelector('[data-testid=assistant-egress]');",
                2 * kWindowStep))
      << body_text();

  EXPECT_EQ(text_of("assistant-user"), kQuestion);
  EXPECT_EQ(text_of("assistant-reply-text"), hostile_answer(recorder.origin()));
  const std::regex egress("本次已读取 [0-9]+ 封邮件 · 注入邮件内容 [0-9]+ 字符 · 调用 1 次工具");
  const std::string line = text_of("assistant-egress");
  EXPECT_TRUE(std::regex_match(line, egress)) << line;
  EXPECT_EQ(page("return document.getElementById('mail-assistant')"
                 ".querySelectorAll('img, a, script, iframe').length;"),
            0);
  EXPECT_EQ(page("return document.querySelectorAll('[data-testid=assistant-error]').length;"), 0);
  ASSERT_EQ(provider_->requests().size(), 2u);
  EXPECT_EQ(provider_->requests()[0].path, "/v1/chat/completions");
  screenshot("assistant-answer");
  EXPECT_TRUE(holds([&] { return recorder.connections() == 0; }, 5s))
      << ::testing::PrintToString(recorder.first_bytes());
}

// Two questions in one conversation: the second request the model gets
// carries the first question and its answer before the new question.
TEST_F(AssistantUi, TheSecondQuestionCarriesTheFirstExchangeToTheModel) {
  provider_.emplace([](const testing::RecordedRequest& r, std::size_t index) {
    return chat_completion(
        r, Value{{"role", "assistant"}, {"content", "answer " + std::to_string(index + 1)}},
        "stop");
  });
  open_assistant();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_page("return !!document.querySelector('[data-testid=assistant-input]');"))
      << body_text();

  const std::string questions[] = {"Where is the plan?", "And when is it due?"};
  for (std::size_t turn = 0; turn < 2; ++turn) {
    auto box = driver_->find("[data-testid=assistant-input]");
    ASSERT_TRUE(box);
    ASSERT_TRUE(driver_->type_into(*box, questions[turn]));
    ASSERT_TRUE(click("assistant-send"));
    ASSERT_TRUE(
        wait_page("return document.querySelectorAll('[data-testid=assistant-egress]').length === " +
                      std::to_string(turn + 1) +
                      " && !document.querySelector('[data-testid=assistant-thinking]');",
                  2 * kWindowStep))
        << body_text();
  }
  screenshot("assistant-two-turns");
  const auto requests = provider_->requests();
  ASSERT_EQ(requests.size(), 2u);
  // The conversation travels inside the request body's JSON text: the
  // first exchange comes before the new question, and only in the second.
  EXPECT_EQ(requests[0].body.find("answer 1"), std::string::npos);
  const std::string& second = requests[1].body;
  const auto asked = second.find("user: " + questions[0]);
  const auto answered = second.find("assistant: answer 1");
  const auto now = second.find(questions[1]);
  ASSERT_NE(asked, std::string::npos) << second;
  ASSERT_NE(answered, std::string::npos) << second;
  ASSERT_NE(now, std::string::npos) << second;
  EXPECT_LT(asked, answered);
  EXPECT_LT(answered, now);
}

}  // namespace
}  // namespace kiv::e2e::assistant
