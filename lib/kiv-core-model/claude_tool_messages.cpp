/*
 * Turns tool traffic into Anthropic message JSON. Results become user messages and assistant tool
 * turns become assistant messages, and both refuse input without the id that ties a result to its
 * call. Attachments become a single content block with no failure path. The functions share no
 * state, so the outcome depends on the argument alone.
 */
#include "kiv-core-model/claude_tool_messages.h"

#include "base/text.h"
#include "kiv-core-model/provider_json.h"

namespace kiv::model {

using json::Value;

std::expected<json::Value, WireFailure> claude_tool_result_message(const ModelMessage& message) {
  if (message.tool_call_id.empty()) {
    return std::unexpected(provider_error("Claude tool result requires tool_call_id"));
  }
  Value block{
      {"type", "tool_result"}, {"tool_use_id", message.tool_call_id}, {"content", message.content}};
  // The parse only serves the checks below: the block carries the original text, and text that is
  // not JSON passes with no error flag.
  auto result = parse_json_value(message.content);
  if (result) {
    const std::string* id = json::find_string(*result, "request_id");
    // A missing or empty request_id is accepted; a differing one would attach the result to
    // another call.
    if (id != nullptr && !id->empty() && *id != message.tool_call_id) {
      return std::unexpected(
          provider_error("Claude tool result request_id does not match tool_call_id"));
    }
    const std::string* status = json::find_string(*result, "status");
    if (status != nullptr && *status == "error") block["is_error"] = true;
  }
  return Value{{"role", "user"}, {"content", Value::array({std::move(block)})}};
}

std::expected<json::Value, WireFailure> claude_tool_use_message(const AssistantToolCalls& calls) {
  Value blocks = Value::array();
  if (calls.content.is_string()) blocks.push_back(Value{{"type", "text"}, {"text", calls.content}});
  for (const Value& call : calls.tool_calls) {
    const std::string* id = json::find_string(call, "id");
    const Value* function = json::find_object(call, "function");
    const std::string* name = function != nullptr ? json::find_string(*function, "name") : nullptr;
    if (id == nullptr || id->empty() || name == nullptr || name->empty()) {
      return std::unexpected(
          provider_error("Claude tool call requires a nonempty id and function name"));
    }
    // Starts as a failure so that a missing arguments string ends in the same refusal as
    // unparsable text. "[]" parses but is refused as well, not being an object.
    std::expected<Value, std::string> input = std::unexpected(std::string());
    if (const std::string* arguments = json::find_string(*function, "arguments")) {
      input = parse_json_value(*arguments);
    }
    if (!input || !input->is_object()) {
      return std::unexpected(provider_error("Claude tool call arguments must be a JSON object"));
    }
    blocks.push_back(
        Value{{"type", "tool_use"}, {"id", *id}, {"name", *name}, {"input", std::move(*input)}});
  }
  return Value{{"role", "assistant"}, {"content", std::move(blocks)}};
}

json::Value claude_attachment_block(const ModelAttachment& attachment) {
  std::string media_type = attachment_media_type(attachment);
  // An empty media type has already become image/png here, so it gives an image; application/pdf
  // gives a document.
  const char* type = media_type.starts_with("image/") ? "image" : "document";
  return Value{
      {"type", type},
      {"source", Value{{"type", "base64"}, {"media_type", media_type}, {"data", attachment.data}}}};
}

}  // namespace kiv::model
