#include "kiv-core-model/openai_compatible.h"

#include "kiv-core-model/wire_json.h"
#include "kiv-core-model/wire_text.h"

namespace kiv::model {
namespace {

using json::Value;
using wire_json::Node;

Value tool_object(const ModelTool& tool) {
  Value function = Value::object();
  if (!tool.description.empty()) function["description"] = tool.description;
  function["name"] = tool.name;
  if (!tool.parameters.is_null()) function["parameters"] = tool.parameters;
  return Value{{"function", std::move(function)}, {"type", "function"}};
}

}  // namespace

std::string strip_think_blocks(std::string_view text) {
  if (text.find("<think>") == std::string_view::npos) return std::string(text);
  std::string lower = wire_text::ascii_lower(text);
  std::string_view folded = lower;
  std::string out;
  std::size_t depth = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (folded.substr(i, 7) == "<think>") {
      ++depth;
      i += 7;
    } else if (depth == 0) {
      out += text[i++];
    } else if (folded.substr(i, 8) == "</think>") {
      --depth;
      i += 8;
    } else {
      ++i;
    }
  }
  return std::string(wire_text::trim(out));
}

json::Value chat_attachment_part(const ModelAttachment& attachment) {
  std::string media_type = attachment_media_type(attachment);
  std::string url = "data:" + media_type + ";base64," + attachment.data;
  if (wire_text::starts_with(media_type, "image/")) {
    return Value{{"image_url", Value{{"url", std::move(url)}}}, {"type", "image_url"}};
  }
  Value file{{"file_data", std::move(url)}};
  if (!attachment.filename.empty()) file["filename"] = attachment.filename;
  return Value{{"file", std::move(file)}, {"type", "file"}};
}

std::expected<json::Value, WireFailure> build_chat_request(const ModelRequest& request,
                                                           const ProviderOptions& options) {
  if (auto valid = validate_model_request(request); !valid) return std::unexpected(valid.error());
  Value messages = Value::array();
  if (request.system) messages.push_back(Value{{"content", *request.system}, {"role", "system"}});

  std::optional<std::size_t> last_user;
  for (std::size_t i = request.messages.size(); i-- > 0;) {
    if (request.messages[i].role == "user") {
      last_user = i;
      break;
    }
  }
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    const ModelMessage& message = request.messages[i];
    if (last_user == i && !request.attachments.empty()) {
      Value parts = Value::array({Value{{"text", message.content}, {"type", "text"}}});
      for (const auto& attachment : request.attachments)
        parts.push_back(chat_attachment_part(attachment));
      messages.push_back(Value{{"content", std::move(parts)}, {"role", "user"}});
    } else if (message.role == "tool") {
      messages.push_back(Value{
          {"content", message.content}, {"role", "tool"}, {"tool_call_id", message.tool_call_id}});
    } else if (message.role == "assistant") {
      if (auto calls = parse_assistant_tool_calls(message.content)) {
        Value tool_calls(Value::value_t::array);
        for (auto& call : calls->tool_calls) tool_calls.push_back(call);
        messages.push_back(Value{{"content", calls->content},
                                 {"role", "assistant"},
                                 {"tool_calls", std::move(tool_calls)}});
      } else {
        messages.push_back(
            Value{{"content", strip_think_blocks(message.content)}, {"role", message.role}});
      }
    } else {
      messages.push_back(Value{{"content", message.content}, {"role", message.role}});
    }
  }
  if (!last_user && !request.attachments.empty()) {
    Value parts = Value::array();
    for (const auto& attachment : request.attachments)
      parts.push_back(chat_attachment_part(attachment));
    messages.push_back(Value{{"content", std::move(parts)}, {"role", "user"}});
  }

  Value body{{"messages", std::move(messages)},
             {"model", select_model_id(request, options, "gpt-4")}};
  if (request.reasoning_effort) {
    std::string word = wire_text::ascii_lower(*request.reasoning_effort);
    if (word != "auto" && word != "off") body["reasoning_effort"] = *request.reasoning_effort;
  }
  body["reasoning_split"] = true;
  if (request.temperature) body["temperature"] = *request.temperature;
  if (!request.tools.empty()) {
    body["tool_choice"] = "auto";
    Value tools = Value::array();
    for (const auto& tool : request.tools) tools.push_back(tool_object(tool));
    body["tools"] = std::move(tools);
  }
  return body;
}

namespace {

// A list member: missing or null is an empty list, any other non-array fails.
std::expected<std::optional<Node>, std::string> list_member(const Node& object,
                                                            std::string_view key) {
  KIV_TRY(m, object.present(key));
  if (*m) {
    if (auto ok = (*m)->require_array("a sequence"); !ok) return std::unexpected(ok.error());
  }
  return m;
}

// An object member whose null is refused; missing is absent.
std::expected<std::optional<Node>, std::string> record_member(const Node& object,
                                                              std::string_view key,
                                                              std::string_view record) {
  KIV_TRY(m, object.member(key));
  if (*m) {
    if (auto ok = (*m)->require_object(record); !ok) return std::unexpected(ok.error());
  }
  return m;
}

std::expected<std::optional<Node>, std::string> optional_record(const Node& object,
                                                                std::string_view key,
                                                                std::string_view record) {
  KIV_TRY(m, object.present(key));
  if (*m) {
    if (auto ok = (*m)->require_object(record); !ok) return std::unexpected(ok.error());
  }
  return m;
}

std::expected<std::optional<UsageDto>, std::string> read_usage(const Node& parent) {
  KIV_TRY(node, optional_record(parent, "usage", "struct UsageDto"));
  if (!*node) return std::optional<UsageDto>();
  KIV_TRY(prompt, (*node)->required_u32("prompt_tokens"));
  KIV_TRY(completion, (*node)->required_u32("completion_tokens"));
  KIV_TRY(total, (*node)->required_u32("total_tokens"));
  return std::optional<UsageDto>(UsageDto{*prompt, *completion, *total});
}

std::expected<ProviderReply, WireFailure> read_chat_completion(std::string_view body) {
  auto fail = [](std::string text) { return std::unexpected(invalid_reply(std::move(text))); };
  auto doc = wire_json::Document::parse(body);
  if (!doc) return fail(doc.error());
  Node root = Node::root(*doc);
  if (auto ok = root.require_object("struct ChatCompletionResponse"); !ok) return fail(ok.error());
  auto choices = list_member(root, "choices");
  if (!choices) return fail(choices.error());

  struct Choice {
    bool has_message = false;
    ProviderReply reply;
  };
  std::vector<Choice> read;
  std::size_t count = *choices ? (*choices)->size() : 0;
  for (std::size_t i = 0; i < count; ++i) {
    auto read_choice = [&]() -> std::expected<Choice, std::string> {
      Node choice = (*choices)->element(i);
      if (auto ok = choice.require_object("struct ChoiceDto"); !ok)
        return std::unexpected(ok.error());
      KIV_TRY(finish, choice.optional_string("finish_reason"));
      KIV_TRY(message, optional_record(choice, "message", "struct MessageDto"));
      Choice out;
      if (!*message) return out;
      out.has_message = true;
      const Node& m = **message;
      KIV_TRY(content, m.optional_string("content"));
      KIV_TRY(reasoning, m.optional_string("reasoning_content"));
      KIV_TRY(calls, list_member(m, "tool_calls"));
      out.reply.text = content->value_or("");
      out.reply.reasoning = std::move(*reasoning);
      std::size_t n = *calls ? (*calls)->size() : 0;
      for (std::size_t k = 0; k < n; ++k) {
        Node call = (*calls)->element(k);
        if (auto ok = call.require_object("struct ToolCallResultDto"); !ok)
          return std::unexpected(ok.error());
        KIV_TRY(id, call.required_string("id"));
        KIV_TRY(type, call.string_or_empty("type"));
        KIV_TRY(function, record_member(call, "function", "struct FunctionResultDto"));
        if (!*function) return std::unexpected(call.error("missing field `function`"));
        KIV_TRY(name, (*function)->required_string("name"));
        KIV_TRY(arguments, (*function)->required_string("arguments"));
        out.reply.tool_calls.push_back(
            ReplyToolCall{std::move(*id), std::move(*name), std::move(*arguments)});
      }
      return out;
    };
    auto choice = read_choice();
    if (!choice) return fail(choice.error());
    read.push_back(std::move(*choice));
  }
  auto usage = read_usage(root);
  if (!usage) return fail(usage.error());

  if (read.empty()) return fail("no choices in response");
  if (!read.front().has_message) return fail("no message in choice");
  ProviderReply reply = std::move(read.front().reply);
  if (*usage)
    reply.usage =
        ReplyUsage{(*usage)->prompt_tokens, (*usage)->completion_tokens, (*usage)->total_tokens};
  return reply;
}

std::expected<StreamChunk, std::string> read_chunk(std::string_view data) {
  KIV_TRY(doc, wire_json::Document::parse(data));
  Node root = Node::root(*doc);
  if (auto ok = root.require_object("struct StreamChunk"); !ok) return std::unexpected(ok.error());
  StreamChunk chunk;
  KIV_TRY(choices, list_member(root, "choices"));
  std::size_t count = *choices ? (*choices)->size() : 0;
  for (std::size_t i = 0; i < count; ++i) {
    Node node = (*choices)->element(i);
    if (auto ok = node.require_object("struct StreamChoiceDto"); !ok)
      return std::unexpected(ok.error());
    StreamChoiceDto choice;
    KIV_TRY(finish, node.optional_string("finish_reason"));
    choice.finish_reason = std::move(*finish);
    KIV_TRY(delta, record_member(node, "delta", "struct StreamDeltaDto"));
    if (*delta) {
      const Node& d = **delta;
      KIV_TRY(content, d.optional_string("content"));
      KIV_TRY(reasoning, d.optional_string("reasoning_content"));
      choice.delta.content = std::move(*content);
      choice.delta.reasoning_content = std::move(*reasoning);
      KIV_TRY(calls, list_member(d, "tool_calls"));
      std::size_t n = *calls ? (*calls)->size() : 0;
      for (std::size_t k = 0; k < n; ++k) {
        Node c = (*calls)->element(k);
        if (auto ok = c.require_object("struct StreamToolCallDto"); !ok)
          return std::unexpected(ok.error());
        StreamToolCallDto call;
        KIV_TRY(index, c.required_u32("index"));
        call.index = *index;
        KIV_TRY(id, c.optional_string("id"));
        call.id = std::move(*id);
        KIV_TRY(type, c.optional_string("type"));
        call.type = std::move(*type);
        KIV_TRY(function, optional_record(c, "function", "struct StreamFunctionDto"));
        if (*function) {
          KIV_TRY(name, (*function)->optional_string("name"));
          KIV_TRY(arguments, (*function)->optional_string("arguments"));
          call.function = StreamFunctionDto{std::move(*name), std::move(*arguments)};
        }
        choice.delta.tool_calls.push_back(std::move(call));
      }
    }
    chunk.choices.push_back(std::move(choice));
  }
  KIV_TRY(usage, read_usage(root));
  chunk.usage = *usage;
  KIV_TRY(error, optional_record(root, "error", "struct StreamErrorDto"));
  if (*error) {
    KIV_TRY(code, (*error)->optional_string("code"));
    KIV_TRY(message, (*error)->optional_string("message"));
    chunk.error = StreamErrorDto{std::move(*code), std::move(*message)};
  }
  return chunk;
}

}  // namespace

std::expected<ProviderReply, WireFailure> decode_chat_completion(std::string_view body) {
  return read_chat_completion(body);
}

std::expected<StreamChunk, std::string> read_stream_chunk(std::string_view data) {
  return read_chunk(data);
}

}  // namespace kiv::model
