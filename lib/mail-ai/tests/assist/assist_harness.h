// What the assistant tests share: an AI back end with a host installation,
// an in-memory journal and key store, the mailboxes AI may read, and (for
// the model calls) the real core staged with its own pin against the
// loopback provider fake. Reading the prompt the fake received undoes the
// frames the core host and the core put around it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "mail-ai/account/session.h"
#include "mail-ai/backend/ai_backend.h"
#include "mail-ai/settings/core_calls.h"
#include "mail-ai/tests/corehost/core_host_support.h"

namespace kiv::ai::testing {

class AssistSecrets final : public SecretPort {
 public:
  std::expected<std::optional<std::string>, std::string> get(
      std::string_view account) const override {
    auto found = values.find(std::string(account));
    if (found == values.end()) return std::nullopt;
    return found->second;
  }
  std::expected<void, std::string> set(std::string_view account,
                                       std::string_view secret) const override {
    values[std::string(account)] = std::string(secret);
    return {};
  }
  std::expected<void, std::string> remove(std::string_view account) const override {
    values.erase(std::string(account));
    return {};
  }
  // A key goes only to the origin it was first used with: a fixture that
  // points a slot at a new fake enters its keys anew, which drops that.
  void keys_entered_anew() {
    std::erase_if(values, [](const auto& entry) { return entry.first.starts_with("ai-origin."); });
  }
  mutable std::map<std::string, std::string> values;
};

class AssistMailboxes final : public AiMailboxSource {
 public:
  std::expected<std::vector<std::string>, std::string> list_ai_mailboxes() const override {
    if (fail) return std::unexpected(std::string("mailbox list unreadable"));
    return mailboxes;
  }
  std::vector<std::string> mailboxes{"acc1"};
  bool fail = false;
};

inline const mail::SlotConfig kManagedSlot{"kiv-managed", "m-managed", "kiv-managed",
                                           "anthropic_messages"};

// One openai_chat answer with this text.
inline ScriptedAnswer chat_answer(const std::string& text) {
  json::Value body{
      {"id", "c1"},
      {"object", "chat.completion"},
      {"choices", json::Value::array({json::Value{
                      {"index", 0},
                      {"message", json::Value{{"role", "assistant"}, {"content", text}}},
                      {"finish_reason", "stop"}}})},
      {"usage", json::Value{{"prompt_tokens", 9}, {"completion_tokens", 1}, {"total_tokens", 10}}}};
  ScriptedAnswer a;
  a.body = body.dump();
  return a;
}

// One openai_chat answer that asks to run a tool instead of answering.
inline ScriptedAnswer chat_tool_call(const std::string& name, const json::Value& arguments) {
  json::Value call{{"id", "call_1"},
                   {"type", "function"},
                   {"function", json::Value{{"name", name}, {"arguments", arguments.dump()}}}};
  json::Value body{
      {"id", "c2"},
      {"object", "chat.completion"},
      {"choices", json::Value::array({json::Value{
                      {"index", 0},
                      {"message", json::Value{{"role", "assistant"},
                                              {"content", nullptr},
                                              {"tool_calls", json::Value::array({call})}}},
                      {"finish_reason", "tool_calls"}}})},
      {"usage", json::Value{{"prompt_tokens", 9}, {"completion_tokens", 1}, {"total_tokens", 10}}}};
  ScriptedAnswer a;
  a.body = body.dump();
  return a;
}

// The text the core host handed the core for one openai_chat request:
// "<instruction>\n…\n</instruction>\n<data>\n…\n</data>"; empty when the
// request is not of that shape.
inline std::string sent_content(const RecordedRequest& request) {
  const json::Value body = json::Value::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("messages")) return {};
  for (const json::Value& m : body["messages"]) {
    if (!m.is_object() || m.value("role", "") != "user" || !m.contains("content") ||
        !m["content"].is_string()) {
      continue;
    }
    const json::Value l2 = json::Value::parse(m["content"].get<std::string>(), nullptr, false);
    if (l2.is_object() && l2.contains("content") && l2["content"].is_string()) {
      return l2["content"].get<std::string>();
    }
  }
  return {};
}

class AssistBackEnd {
 public:
  AssistBackEnd() {
    account_->client.origin = "https://account.test";
    account_->client.secrets = secrets_;
    EXPECT_TRUE(runtime_->store->installation.set(
        AiHostInstallation{"production", "inst-1", journal_, mailboxes_}));
    secrets_->values["ai.summarizer.prov"] = "sk-summary-0123456789";
    secrets_->values["ai.assistant.prov"] = "sk-assistant-0123456789";
  }

  // The summarizer slot against `origin` (an openai_chat endpoint).
  void configure(const std::string& origin) {
    mail::AiConfig config;
    config.summarizer = slot(origin);
    ASSERT_TRUE(hooks_.set_ai_config(config));
    secrets_->keys_entered_anew();
  }
  static mail::SlotConfig slot(const std::string& origin) {
    return {"prov", "model-s", origin + "/v1", "openai_chat"};
  }
  PreparationPorts back_end(std::shared_ptr<const CorePackage> package = nullptr) {
    PreparationPorts b;
    b.execution = runtime_;
    b.config = &hooks_;
    b.package = package ? std::move(package) : std::make_shared<CorePackage>();
    return b;
  }
  void sign_in() {
    account_->set_session(StoredSession{"at-1", "rt-1", "dev", "u-1", "ann@example.test"});
  }
  void reviews(std::vector<std::string> ids) {
    mail::AiConfig c = hooks_.get_ai_config().value_or(mail::AiConfig{});
    c.cloudDataReviews = std::move(ids);
    ASSERT_TRUE(hooks_.set_ai_config(c));
  }
  // Executions still held by someone.
  std::size_t live_executions() {
    std::lock_guard lock(runtime_->registry.calls_mutex);
    std::size_t live = 0;
    for (auto& [id, weak] : runtime_->registry.calls) live += !weak.expired();
    return live;
  }

  std::shared_ptr<AccountState> account_ = std::make_shared<AccountState>();
  std::shared_ptr<ExecutionRuntime> runtime_ =
      std::make_shared<ExecutionRuntime>(account_, std::make_shared<AiPrivateStore>());
  std::shared_ptr<MemoryJournal> journal_ = std::make_shared<MemoryJournal>();
  std::shared_ptr<AssistSecrets> secrets_ = std::make_shared<AssistSecrets>();
  std::shared_ptr<AssistMailboxes> mailboxes_ = std::make_shared<AssistMailboxes>();
  AiHooks hooks_;
};

}  // namespace kiv::ai::testing
