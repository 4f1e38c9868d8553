/*
 * Builds scripted answers in the OpenAI chat completion shape. chat_completion looks at the
 * recorded request to choose between one JSON body and an event stream; both forms carry the same
 * message, finish reason and fixed usage numbers. tool_call_message makes a message that can be
 * passed to it, and chat_reply wraps plain text.
 */
#include "tests/e2e/support/chat_completion.h"

namespace kiv::e2e {

using json::Value;

testing::ScriptedAnswer chat_completion(const testing::RecordedRequest& request,
                                        const Value& message, const std::string& finish) {
  // With exceptions turned off, a body that does not parse gives a value that is no object, so the
  // answer takes the whole form instead of throwing.
  const Value asked = Value::parse(request.body, nullptr, false);
  const bool stream = asked.is_object() && asked.contains("stream") && asked["stream"] == true;
  const Value usage{{"prompt_tokens", 40}, {"completion_tokens", 10}, {"total_tokens", 50}};
  testing::ScriptedAnswer a;
  if (!stream) {
    a.body = Value{
        {"id", "c1"},
        {"object", "chat.completion"},
        {"choices",
         Value::array({Value{{"index", 0}, {"message", message}, {"finish_reason", finish}}})},
        {"usage",
         usage}}.dump();
    return a;
  }
  Value delta = message;
  if (delta.contains("tool_calls")) {
    Value calls = Value::array();
    int index = 0;
    // `call` is a copy, so the indexed calls are gathered in a new array that then replaces the
    // old one; two calls get indexes 0 and 1.
    for (Value call : delta["tool_calls"]) {
      call["index"] = index++;
      calls.push_back(call);
    }
    delta["tool_calls"] = calls;
  }
  auto chunk = [](const Value& d, const Value& finish_reason) {
    return "data: " +
           Value{{"id", "c1"},
                 {"object", "chat.completion.chunk"},
                 {"choices", Value::array({Value{
                                 {"index", 0}, {"delta", d}, {"finish_reason", finish_reason}}})}}
               .dump() +
           "\n\n";
  };
  // The order matters to a stream reader: the whole message in one delta, an empty delta with the
  // finish reason, the usage with no choices, then the end marker.
  a.body = chunk(delta, nullptr) + chunk(Value::object(), finish) + "data: " +
           Value{{"id", "c1"},
                 {"object", "chat.completion.chunk"},
                 {"choices", Value::array()},
                 {"usage", usage}}
               .dump() +
           "\n\ndata: [DONE]\n\n";
  a.content_type = "text/event-stream";
  return a;
}

testing::ScriptedAnswer chat_reply(const std::string& content) {
  return chat_completion(testing::RecordedRequest{},
                         Value{{"role", "assistant"}, {"content", content}}, "stop");
}

Value tool_call_message(const std::string& id, const std::string& tool, const Value& arguments) {
  // Arguments travel as JSON text inside a string, not as a nested object, hence the dump().
  const Value call{{"id", id},
                   {"type", "function"},
                   {"function", Value{{"name", tool}, {"arguments", arguments.dump()}}}};
  return Value{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", Value::array({call})}};
}

}  // namespace kiv::e2e
