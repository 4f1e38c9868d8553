// Real assistant chat turns through kiv-invoke against the OpenAI-compatible
// provider fake: the answers a test scripts per request index (text, or one
// round of tool calls), the ai_chat request, the chat events the turn
// raised, and the assistant slot set up on the fake.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "tests/support/kiv-invoke/tests/invoke_fixture.h"
#include "tests/support/kiv-invoke/tests/invoke_session.h"
#include "tests/support/servers/provider_fake.h"

namespace kiv::testing {

inline constexpr const char* kChatKey = "sk-chat-0123456789abcdef";

inline ScriptedAnswer chat_body_answer(const json::Value& message, const char* finish) {
  json::Value body{
      {"id", "c1"},
      {"object", "chat.completion"},
      {"choices", json::Value::array({json::Value{
                      {"index", 0}, {"message", message}, {"finish_reason", finish}}})},
      {"usage", json::Value{{"prompt_tokens", 9}, {"completion_tokens", 1}, {"total_tokens", 10}}}};
  ScriptedAnswer a;
  a.body = body.dump();
  return a;
}

inline ScriptedAnswer chat_text(const std::string& text) {
  return chat_body_answer(json::Value{{"role", "assistant"}, {"content", text}}, "stop");
}

struct ChatCall {
  std::string name;
  json::Value arguments;
};

// One round of tool calls; ids unique per request index.
inline ScriptedAnswer chat_calls(std::size_t index, const std::vector<ChatCall>& calls) {
  json::Value list = json::Value::array();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    list.push_back(json::Value{
        {"id", "call_" + std::to_string(index) + "_" + std::to_string(i)},
        {"type", "function"},
        {"function",
         json::Value{{"name", calls[i].name}, {"arguments", calls[i].arguments.dump()}}}});
  }
  return chat_body_answer(
      json::Value{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", std::move(list)}},
      "tool_calls");
}

inline json::Value chat_request(const std::string& operation, const std::string& session,
                                const std::string& message, const std::string& account) {
  return json::Value{{"request", json::Value{{"turn", json::Value{{"operationId", operation},
                                                                  {"userMessage", message},
                                                                  {"sessionId", session}}},
                                             {"accountId", account}}}};
}

// The chat events read so far, as {payload…}.
inline std::vector<json::Value> chat_events(InvokeSession& s) {
  std::vector<json::Value> out;
  for (const json::Value& line : s.events()) {
    if (line["event"] == "ai://chat-event") out.push_back(line["payload"]);
  }
  return out;
}

// A provider whose answers the test scripts by request index.
class ChatScript {
 public:
  using Step = std::function<ScriptedAnswer(std::size_t index)>;
  void set(Step step) {
    std::lock_guard lock(mutex_);
    step_ = std::move(step);
  }
  ScriptedAnswer answer(std::size_t index) {
    std::lock_guard lock(mutex_);
    return step_ ? step_(index) : chat_text("ok");
  }

 private:
  std::mutex mutex_;
  Step step_;
};

// The assistant slot on the provider at `origin`, with its key.
inline void set_chat_assistant(InvokeSession& s, const std::string& origin) {
  const json::Value key{{"slot", "assistant"}, {"providerId", "prov"}, {"secret", kChatKey}};
  EXPECT_EQ(s.resolve("ai_secret_set", key), (json::Value{{"ok", true}, {"data", nullptr}}));
  const json::Value cfg =
      model_slot_config({"assistant", "prov", "model-a", origin + "/v1", kChatKey});
  const json::Value set = s.resolve("ai_config_set", {{"cfg", cfg}});
  EXPECT_EQ(set["ok"], true) << set.dump();
}

}  // namespace kiv::testing
