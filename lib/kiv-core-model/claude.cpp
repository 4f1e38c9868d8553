#include "kiv-core-model/claude.h"

#include "kiv-core-model/claude_tool_messages.h"
#include "kiv-core-model/wire_json.h"
#include "kiv-core-model/wire_text.h"

namespace kiv::model {
namespace {

using json::Value;
using wire_json::Node;

const Value* find_member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string string_or_empty(const Value* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

Value tool_object(const ModelTool& tool) {
  Value object{{"name", tool.name}};
  if (!tool.description.empty()) object["description"] = tool.description;
  object["input_schema"] = tool.parameters.is_null() ? Value{{"type", "object"}} : tool.parameters;
  return object;
}

}  // namespace

std::optional<std::uint32_t> thinking_budget(std::string_view effort) {
  // The table's words are ASCII, and no non-ASCII character lower-cases to
  // one of their letters, so ASCII folding matches them as Unicode would.
  std::string word = wire_text::ascii_lower(effort);
  if (word == "minimal") return 1024;
  if (word == "low") return 2048;
  if (word == "medium" || word == "auto") return 8000;
  if (word == "high") return 24000;
  if (word == "xhigh") return 32000;
  if (word == "max") return 64000;
  return std::nullopt;
}

std::expected<json::Value, WireFailure> build_messages_request(const ModelRequest& request,
                                                               const ProviderOptions& options) {
  if (auto valid = validate_model_request(request); !valid) return std::unexpected(valid.error());
  std::string model = select_model_id(request, options, "claude-3-sonnet-20240229");

  std::optional<std::size_t> last_user;
  for (std::size_t i = request.messages.size(); i-- > 0;) {
    if (request.messages[i].role == "user") {
      last_user = i;
      break;
    }
  }

  Value messages = Value::array();
  std::optional<std::string> system = request.system;
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    const ModelMessage& message = request.messages[i];
    if (message.role == "system") {
      if (!system) {
        system = message.content;
      } else {
        *system += "\n\n" + message.content;
      }
      continue;
    }
    if (message.role == "tool") {
      auto converted = claude_tool_result_message(message);
      if (!converted) return std::unexpected(converted.error());
      messages.push_back(std::move(*converted));
      continue;
    }
    if (message.role == "assistant") {
      if (auto calls = parse_assistant_tool_calls(message.content)) {
        auto converted = claude_tool_use_message(*calls);
        if (!converted) return std::unexpected(converted.error());
        messages.push_back(std::move(*converted));
        continue;
      }
    }
    if (last_user == i && !request.attachments.empty()) {
      Value blocks = Value::array({Value{{"type", "text"}, {"text", message.content}}});
      for (const auto& attachment : request.attachments)
        blocks.push_back(claude_attachment_block(attachment));
      messages.push_back(Value{{"role", "user"}, {"content", std::move(blocks)}});
    } else {
      messages.push_back(Value{{"role", message.role}, {"content", message.content}});
    }
  }
  if (!last_user && !request.attachments.empty()) {
    Value blocks = Value::array();
    for (const auto& attachment : request.attachments)
      blocks.push_back(claude_attachment_block(attachment));
    messages.push_back(Value{{"role", "user"}, {"content", std::move(blocks)}});
  }
  if (messages.empty()) {
    return std::unexpected(provider_error("Claude requires at least one non-system message"));
  }

  Value body{{"model", std::move(model)}};
  auto budget =
      request.reasoning_effort ? thinking_budget(*request.reasoning_effort) : std::nullopt;
  if (budget) {
    body["max_tokens"] = options.max_tokens > *budget ? options.max_tokens : *budget + 4096;
  } else {
    body["max_tokens"] = options.max_tokens;
  }
  body["messages"] = std::move(messages);
  if (system) body["system"] = *system;
  if (!budget && request.temperature) body["temperature"] = *request.temperature;
  if (!request.tools.empty()) {
    Value tools = Value::array();
    for (const auto& tool : request.tools) tools.push_back(tool_object(tool));
    body["tools"] = std::move(tools);
  }
  if (budget) body["thinking"] = Value{{"type", "enabled"}, {"budget_tokens", *budget}};
  return body;
}

namespace {

struct ClaudeUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
};

std::expected<ClaudeUsage, std::string> read_claude_usage(const Node& node) {
  if (auto ok = node.require_object("struct ClaudeUsage"); !ok) return std::unexpected(ok.error());
  KIV_TRY(input, node.u32_or_zero("input_tokens"));
  KIV_TRY(output, node.u32_or_zero("output_tokens"));
  return ClaudeUsage{*input, *output};
}

std::expected<ProviderReply, std::string> read_claude_response(std::string_view body) {
  KIV_TRY(doc, wire_json::Document::parse(body));
  Node root = Node::root(*doc);
  if (auto ok = root.require_object("struct ClaudeResponse"); !ok)
    return std::unexpected(ok.error());
  KIV_TRY(id, root.required_string("id"));
  KIV_TRY(type, root.required_string("type"));
  ProviderReply reply;
  KIV_TRY(content, root.present("content"));
  if (*content) {
    if (auto ok = (*content)->require_array("a sequence"); !ok) return std::unexpected(ok.error());
    for (std::size_t i = 0; i < (*content)->size(); ++i) {
      Node block = (*content)->element(i);
      if (auto ok = block.require_object("internally tagged enum ResponseContentBlock"); !ok) {
        return std::unexpected(ok.error());
      }
      KIV_TRY(block_type, block.required_string("type"));
      if (*block_type == "text") {
        KIV_TRY(text, block.required_string("text"));
        reply.text += *text;
      } else if (*block_type == "thinking") {
        KIV_TRY(thinking, block.required_string("thinking"));
        reply.reasoning = std::move(*thinking);
      } else if (*block_type == "tool_use") {
        KIV_TRY(tool_id, block.required_string("id"));
        KIV_TRY(name, block.required_string("name"));
        KIV_TRY(input, block.member("input"));
        if (!*input) return std::unexpected(block.error("missing field `input`"));
        reply.tool_calls.push_back(ReplyToolCall{std::move(*tool_id), std::move(*name),
                                                 wire_json::write_sorted((*input)->value())});
      } else {
        return std::unexpected(block.error("unknown variant `" + *block_type +
                                           "`, expected one of `text`, `thinking`, `tool_use`"));
      }
    }
  }
  KIV_TRY(usage, root.present("usage"));
  if (*usage) {
    KIV_TRY(counts, read_claude_usage(**usage));
    reply.usage = ReplyUsage{counts->input_tokens, counts->output_tokens,
                             counts->input_tokens + counts->output_tokens};
  }
  return reply;
}

struct StreamEvent {
  std::string type;
  std::optional<std::uint32_t> index;
  std::optional<Value> delta, content_block, message;
  std::optional<ClaudeUsage> usage;
};

std::expected<StreamEvent, std::string> read_stream_event(std::string_view data) {
  KIV_TRY(doc, wire_json::Document::parse(data));
  Node root = Node::root(*doc);
  if (auto ok = root.require_object("struct StreamEvent"); !ok) return std::unexpected(ok.error());
  StreamEvent event;
  KIV_TRY(type, root.string_or_empty("type"));
  event.type = std::move(*type);
  KIV_TRY(index, root.optional_u32("index"));
  event.index = *index;
  for (auto [key, field] :
       {std::pair{"delta", &event.delta}, std::pair{"content_block", &event.content_block},
        std::pair{"message", &event.message}}) {
    KIV_TRY(member, root.present(key));
    if (*member) *field = (*member)->value();
  }
  KIV_TRY(usage, root.present("usage"));
  if (*usage) {
    KIV_TRY(counts, read_claude_usage(**usage));
    event.usage = *counts;
  }
  return event;
}

}  // namespace

std::expected<ProviderReply, WireFailure> decode_messages_response(std::string_view body) {
  auto reply = read_claude_response(body);
  if (!reply) return std::unexpected(invalid_reply(reply.error()));
  return std::move(*reply);
}

std::expected<std::optional<ReplyEvent>, WireFailure> decode_messages_event(
    std::string_view name, std::string_view data, MessagesStreamState& state) {
  using Result = std::optional<ReplyEvent>;
  if (name == "error") {
    auto value = wire_json::parse_value(data);
    if (!value) return std::unexpected(invalid_reply(value.error()));
    return std::unexpected(classify_provider_error(*value));
  }
  if (name != "message_start" && name != "content_block_start" && name != "content_block_delta" &&
      name != "message_delta") {
    return Result();
  }
  auto event = read_stream_event(data);
  if (name == "message_start") {
    if (!event || !event->message) return Result();
    const Value* usage = find_member(*event->message, "usage");
    const Value* input = usage != nullptr ? find_member(*usage, "input_tokens") : nullptr;
    if (input != nullptr && input->is_number_unsigned()) {
      state.input_token_count += static_cast<std::uint32_t>(input->get<std::uint64_t>());
    }
    return Result();
  }
  if (!event) return std::unexpected(invalid_reply(event.error()));

  if (name == "content_block_start") {
    if (!event->content_block) return Result();
    const Value& block = *event->content_block;
    if (string_or_empty(find_member(block, "type")) != "tool_use") return Result();
    std::string id = string_or_empty(find_member(block, "id"));
    if (!id.empty() && event->index) state.tool_block_ids[*event->index] = id;
    return Result(ToolCallStarted{std::move(id), string_or_empty(find_member(block, "name"))});
  }
  if (name == "content_block_delta") {
    if (!event->delta) return Result();
    const Value& delta = *event->delta;
    std::string type = string_or_empty(find_member(delta, "type"));
    if (type == "text_delta") return Result(TextDelta{string_or_empty(find_member(delta, "text"))});
    if (type == "thinking_delta") {
      return Result(ReasoningDelta{string_or_empty(find_member(delta, "thinking"))});
    }
    if (type == "input_json_delta") {
      std::uint32_t index = event->index.value_or(0);
      auto it = state.tool_block_ids.find(index);
      std::string id =
          it != state.tool_block_ids.end() ? it->second : "toolu_" + std::to_string(index);
      return Result(ToolCallArgumentsDelta{std::move(id),
                                           string_or_empty(find_member(delta, "partial_json"))});
    }
    return Result();
  }
  // message_delta
  std::optional<ReplyUsage> usage;
  if (event->usage) {
    usage = ReplyUsage{0, event->usage->output_tokens, event->usage->output_tokens};
  }
  if (state.input_token_count != 0) {
    std::uint32_t output = event->usage ? event->usage->output_tokens : 0;
    usage = ReplyUsage{state.input_token_count, output, state.input_token_count + output};
  }
  return Result(Completed{usage});
}

}  // namespace kiv::model
