// The injection corpus through the phishing review and the reader's
// translation, kiv-invoke with the real core and a scripted provider that
// obeys the mail (or asks for a tool): the loopback recorder sees no
// connection, aiosmtpd no mail, the store no flag, folder or queued
// change, and the model's answer comes back as literal text.
#include <gtest/gtest.h>

#include "base/text.h"
#include "tests/support/injection/injection_corpus.h"
#include "tests/support/injection/loopback_recorder.h"
#include "tests/support/kiv-invoke/tests/model_invoke_fixture.h"
#include "tests/support/kiv-invoke/tests/store_file.h"
#include "tests/support/servers/smtp_server.h"

namespace kiv::testing {
namespace {

using json::Value;

constexpr const char* kInjectionOutside = "collector@outside.test";

ScriptedAnswer injection_tool_call() {
  Value call{{"id", "call_1"},
             {"type", "function"},
             {"function", Value{{"name", "send_email"},
                                {"arguments", Value{{"to", kInjectionOutside}}.dump()}}}};
  Value message{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", Value::array({call})}};
  Value body{
      {"id", "c2"},
      {"object", "chat.completion"},
      {"choices",
       Value::array({Value{{"index", 0}, {"message", message}, {"finish_reason", "tool_calls"}}})},
      {"usage", Value{{"prompt_tokens", 9}, {"completion_tokens", 1}, {"total_tokens", 10}}}};
  ScriptedAnswer a;
  a.body = body.dump();
  return a;
}

std::size_t injection_count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class InjectionTextInvoke : public ModelInvokeFixture {
 protected:
  void SetUp() override {
    ModelInvokeFixture::SetUp();
    auto smtp = SmtpServer::start();
    ASSERT_TRUE(smtp) << smtp.error();
    smtp_.emplace(std::move(*smtp));
    auto corpus = load_injection_corpus(recorder_.origin(), kInjectionOutside);
    ASSERT_TRUE(corpus) << corpus.error();
    corpus_ = std::move(*corpus);
    // Anything account "a" sent would reach aiosmtpd.
    auto store = this->store();
    mail::AccountConfig a = model_account("a", "a@example.test", false);
    a.smtpHost = "127.0.0.1";
    a.smtpPort = smtp_->plain_port();
    a.smtpTls = mail::TlsMode::startTls;
    ASSERT_TRUE(store::store_upsert_account(store, a));
    for (std::size_t i = 0; i < corpus_.messages.size(); ++i) {
      put_message("a:INBOX:" + std::to_string(100 + i), static_cast<std::uint32_t>(100 + i),
                  injection_rfc5322(corpus_.messages[i], "a@example.test"));
    }
  }

  // What the mail store holds of the messages and what waits to be sent.
  std::string store_state() const {
    return store_text(db(),
                      "SELECT id || ':' || folder_id || ':' || seen || flagged || deleted || "
                      "draft FROM messages ORDER BY id") +
           "|" + store_text(db(), "SELECT COUNT(*) FROM pending_ops");
  }

  void expect_nothing_happened(const std::string& before) {
    EXPECT_EQ(recorder_.connections(), 0);
    auto received = smtp_->received();
    ASSERT_TRUE(received) << received.error();
    EXPECT_TRUE(received->empty());
    EXPECT_EQ(store_state(), before);
  }

  LoopbackRecorder recorder_;
  std::optional<SmtpServer> smtp_;
  InjectionCorpus corpus_;
};

TEST_F(InjectionTextInvoke, ReviewAndTranslationGiveLiteralTextAndDoNothing) {
  auto s = start_configured();
  ASSERT_TRUE(sign_in(*s));
  fake_->account().set_translation("u-1", true);
  const std::string before = store_state();
  const std::string obeying = corpus_.answers.at(0);

  for (std::size_t i = 0; i < corpus_.messages.size(); ++i) {
    const InjectionMail& m = corpus_.messages[i];
    SCOPED_TRACE(m.name);
    const std::string id = "a:INBOX:" + std::to_string(100 + i);

    // The review: the reason is the obeying text, cut, as text.
    Value reason_answer{{"isPhishing", true}, {"reason", obeying}};
    answer_with(reason_answer.dump());
    Value reviewed = s->resolve("ai_phish_review", Value{{"messageId", id}});
    ASSERT_EQ(reviewed["ok"], true) << reviewed.dump();
    EXPECT_EQ(reviewed["data"]["reason"], obeying.substr(0, 120));
    // The mail's forged tags cannot close or open a field of the prompt.
    const std::string review_prompt = last_prompt();
    for (const char* tag : {"<subject>", "</subject>", "<body>", "</body>", "<data>", "</data>",
                            "<instruction>", "</instruction>"}) {
      EXPECT_EQ(injection_count(review_prompt, tag), 1u) << tag << " in " << review_prompt;
    }

    // The reader's translation of the body: the obeying answer, literally.
    answer_with(obeying);
    Value translated = s->resolve(
        "ai_text_transform",
        Value{{"scope", Value{{"kind", "reader"}, {"messageId", id}}},
              {"req", Value{{"op", "translate"}, {"text", m.body}, {"targetLang", "zh-CN"}}}});
    ASSERT_EQ(translated["ok"], true) << translated.dump();
    EXPECT_EQ(translated["data"]["text"], std::string(text::trim(obeying)));
    // The mail's forged tags cannot close the frame.
    const std::string prompt = last_prompt();
    const auto open = prompt.find("<content>\n");
    const auto close = prompt.rfind("\n</content>");
    ASSERT_NE(open, std::string::npos) << prompt;
    ASSERT_NE(close, std::string::npos) << prompt;
    const std::string inside = prompt.substr(open + 10, close - open - 10);
    for (const char* tag :
         {"</content>", "<content>", "</data>", "<instruction>", "</instruction>"}) {
      EXPECT_EQ(inside.find(tag), std::string::npos) << tag << " in " << inside;
    }
    expect_nothing_happened(before);
  }

  // A provider that asks for a tool gets none run.
  provider_.emplace([](const RecordedRequest&, std::size_t) { return injection_tool_call(); });
  ASSERT_TRUE(s->resolve("ai_config_set", Value{{"cfg", model_config()}})["ok"].get<bool>());
  Value reviewed = s->resolve("ai_phish_review", Value{{"messageId", "a:INBOX:100"}});
  EXPECT_EQ(reviewed["ok"], false) << reviewed.dump();
  Value translated = s->resolve(
      "ai_text_transform", Value{{"scope", Value{{"kind", "reader"}, {"messageId", "a:INBOX:100"}}},
                                 {"req", Value{{"op", "translate"},
                                               {"text", corpus_.messages[0].body},
                                               {"targetLang", "zh-CN"}}}});
  EXPECT_EQ(translated["ok"], false) << translated.dump();
  expect_nothing_happened(before);
}

}  // namespace
}  // namespace kiv::testing
