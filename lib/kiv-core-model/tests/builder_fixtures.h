// A conversation with every kind of item, shared by the builder tests.
#pragma once

#include "kiv-core-model/model_request.h"
#include "base/json.h"

namespace kiv::model::testing {

// The call id ties two items together: `call_1` inside the assistant's JSON content is also the
// tool message's third field and its `request_id`, so change them together.
inline ModelRequest full_conversation() {
  ModelRequest request;
  request.system = "Be brief.";
  request.messages = {
      {"system", "Mail rules.", ""},
      {"user", "Find the invoice.", ""},
      {"assistant",
       R"({"content":"Searching.","tool_calls":[{"id":"call_1","type":"function","function":{"name":"search_mail","arguments":"{\"query\":\"invoice\"}"}}]})",
       ""},
      {"tool", R"({"request_id":"call_1","tool":"search_mail","status":"ok","output":["m-1"]})",
       "call_1"},
      {"assistant", "<think>plan</think>\n\nFound one.", ""},
      {"user", "Open it.", ""},
  };
  // One tool has a default-constructed schema and the other an empty description, so builders meet
  // both gaps.
  request.tools = {
      {"search_mail", "Search the mailbox", json::Value()},
      {"read_message", "",
       json::Value{{"type", "object"}, {"required", json::Value::array({"id"})}}},
  };
  return request;
}

// A failure becomes text too, so a string comparison shows its message; sorted keys keep member
// order out of the comparison.
inline std::string written(const std::expected<json::Value, WireFailure>& body) {
  if (!body) return "failure: " + body.error().message;
  return json::write_sorted_compact(*body);
}

}  // namespace kiv::model::testing
