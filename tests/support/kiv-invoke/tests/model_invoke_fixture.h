// The base of the suites whose commands call a model through kiv-invoke:
// the account fake as the service origin (CenterInvokeFixture), a scripted
// OpenAI-chat provider on 127.0.0.1 as the summarizer, and a store written
// beforehand with the accounts "a", "b" (password) and "g" (Gmail with an
// app password), one INBOX each.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "mail-core/account_config.h"
#include "mail-core/store/accounts.h"
#include "mail-core/store/schema.h"
#include "tests/support/kiv-invoke/tests/center_invoke_fixture.h"
#include "tests/support/servers/provider_fake.h"

namespace kiv::testing {

inline ScriptedAnswer model_chat_reply(const std::string& content) {
  json::Value message{{"role", "assistant"}, {"content", content}};
  json::Value choice{{"index", 0}, {"message", message}, {"finish_reason", "stop"}};
  json::Value reply{
      {"id", "c1"},
      {"object", "chat.completion"},
      {"choices", json::Value::array({choice})},
      {"usage", json::Value{{"prompt_tokens", 9}, {"completion_tokens", 1}, {"total_tokens", 10}}}};
  ScriptedAnswer a;
  a.body = reply.dump();
  return a;
}

// The completion text of a provider request: the core sends the user turn
// as JSON whose "content" holds it; a plain text turn is taken as it is.
inline std::string model_prompt_of(const json::Value& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.find("<instruction>") == std::string::npos) return {};
    const json::Value inner = json::Value::parse(s, nullptr, false);
    if (inner.is_object() && inner.contains("content") && inner["content"].is_string()) {
      return inner["content"].get<std::string>();
    }
    return s;
  }
  if (v.is_array() || v.is_object()) {
    for (const auto& item : v) {
      std::string found = model_prompt_of(item);
      if (!found.empty()) return found;
    }
  }
  return {};
}

// The ids a classification prompt names, in its line order.
inline std::vector<std::string> classify_prompt_ids(const std::string& prompt) {
  std::vector<std::string> ids;
  for (std::size_t at = prompt.find("\n- id="); at != std::string::npos;
       at = prompt.find("\n- id=", at + 1)) {
    const std::size_t start = at + 6;
    ids.push_back(prompt.substr(start, prompt.find(" | ", start) - start));
  }
  return ids;
}
// The classifier's answer: every one of `ids` put in `klass`.
inline std::string classify_verdicts(const std::vector<std::string>& ids,
                                     const std::string& klass) {
  json::Value items = json::Value::array();
  for (const auto& id : ids) items.push_back(json::Value{{"id", id}, {"class", klass}});
  return json::Value{{"items", items}}.dump();
}

inline std::string model_frame(const std::string& instruction, const std::string& data) {
  return "<instruction>\n" + instruction + "\n</instruction>\n<data>\n" + data + "\n</data>";
}

inline json::Value model_failed(const std::string& code, const std::string& message) {
  return json::Value{{"ok", false}, {"error", json::Value{{"code", code}, {"message", message}}}};
}

inline mail::AccountConfig model_account(std::string id, std::string email, bool gmail) {
  mail::AccountConfig a;
  a.id = std::move(id);
  a.displayName = a.id;
  a.email = std::move(email);
  a.imapHost = gmail ? "imap.gmail.com" : "imap.example.test";
  a.imapPort = 993;
  a.smtpHost = gmail ? "smtp.gmail.com" : "smtp.example.test";
  a.smtpPort = 465;
  if (gmail) a.authMethod = mail::AuthMethod::gmailAppPassword;
  return a;
}

class ModelInvokeFixture : public CenterInvokeFixture {
 protected:
  static constexpr const char* kModelKey = "sk-model-0123456789abcdef";

  void SetUp() override {
    CenterInvokeFixture::SetUp();
    if (HasFatalFailure()) return;
    add_vendor_user();
    auto store = this->store();
    for (const auto& a :
         {model_account("a", "a@example.test", false), model_account("b", "b@example.test", false),
          model_account("g", "g@gmail.com", true)}) {
      ASSERT_TRUE(store::store_upsert_account(store, a));
    }
    ASSERT_TRUE(store::execute_batch(
        store,
        "INSERT INTO folders (id, account_id, name, path, special_use) VALUES "
        "('a:INBOX','a','INBOX','INBOX','inbox'), ('b:INBOX','b','INBOX','INBOX','inbox'), "
        "('g:INBOX','g','INBOX','INBOX','inbox');"
        "INSERT INTO messages (id, account_id, folder_id, uid, subject, seen) VALUES "
        "('a:INBOX:1','a','a:INBOX',1,'hello',0), ('b:INBOX:1','b','b:INBOX',1,'hi',0), "
        "('g:INBOX:1','g','g:INBOX',1,'gm',0)"));
    provider_.emplace([this](const RecordedRequest&, std::size_t) {
      std::lock_guard lock(answer_mutex_);
      return model_chat_reply(answer_);
    });
  }

  // The next answers of the provider.
  void answer_with(std::string text) {
    std::lock_guard lock(answer_mutex_);
    answer_ = std::move(text);
  }

  // A message of account "a" with this stored source.
  void put_message(const std::string& id, std::uint32_t uid, const std::string& raw) const {
    auto store = this->store();
    ASSERT_TRUE(store::execute_batch(
        store, "INSERT INTO messages (id, account_id, folder_id, uid, subject, seen) VALUES ('" +
                   id + "','a','a:INBOX'," + std::to_string(uid) + ",'',0)"));
    auto stmt = store::prepare(store, "UPDATE messages SET raw=?1 WHERE id=?2");
    ASSERT_TRUE(stmt);
    stmt->bind_blob(1, std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
    stmt->bind_text(2, id);
    ASSERT_TRUE(stmt->run());
  }

  json::Value model_config() const {
    return model_slot_config({"summarizer", "p-model", "model-t", provider_->origin() + "/v1/", ""},
                             json::Value::array());
  }

  // The summarizer on the provider fake, and the Gmail consent of "g".
  std::unique_ptr<InvokeSession> start_configured() {
    auto s = start();
    EXPECT_EQ(s->resolve("ai_secret_set", json::Value{{"slot", "summarizer"},
                                                      {"providerId", "p-model"},
                                                      {"secret", kModelKey}})
                  .dump(),
              R"({"ok":true,"data":null})");
    EXPECT_TRUE(
        s->resolve("ai_config_set", json::Value{{"cfg", model_config()}})["ok"].get<bool>());
    EXPECT_EQ(s->resolve("gmail_ai_consent_set",
                         json::Value{{"accountId", "g"}, {"consent", model_config()}}),
              json::Value::parse(R"({"ok":true,"data":true})"));
    return s;
  }

  std::string last_prompt() {
    auto requests = provider_->requests();
    if (requests.empty()) return {};
    return model_prompt_of(json::Value::parse(requests.back().body));
  }

  std::mutex answer_mutex_;
  std::string answer_ = "done";
  std::optional<ProviderFake> provider_;
};

}  // namespace kiv::testing
