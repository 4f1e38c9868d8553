// A model's chat completion as the OpenAI-compatible provider fake answers
// it: whole, or as the provider's event stream when the request asked for
// one, with tool calls indexed as a stream carries them.
#pragma once
#include <string>

#include "base/json_value.h"
#include "tests/support/servers/provider_fake.h"

namespace kiv::e2e {

// `message` is the assistant message ({"role", "content", "tool_calls"?});
// `finish` the finish reason ("stop", "tool_calls").
testing::ScriptedAnswer chat_completion(const testing::RecordedRequest& request,
                                        const json::Value& message, const std::string& finish);

// A whole completion whose assistant message says `content`.
testing::ScriptedAnswer chat_reply(const std::string& content);

// An assistant message that calls one tool with `arguments`.
json::Value tool_call_message(const std::string& id, const std::string& tool,
                              const json::Value& arguments);

}  // namespace kiv::e2e
