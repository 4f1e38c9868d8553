#include "kiv-core-model/openai_responses.h"

#include "kiv-core-model/wire_json.h"
#include "kiv-core-model/wire_text.h"

namespace kiv::model {
namespace {

using json::Value;
using wire_json::Node;

Value input_text(const std::string& text) { return Value{{"type", "input_text"}, {"text", text}}; }

Value message_item(const std::string& role, Value parts) {
  return Value{{"type", "message"}, {"role", role}, {"content", std::move(parts)}};
}

std::string string_member_or(const Value& object, const char* key, std::string fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

Value function_call_item(const Value& call) {
  std::string call_id;
  std::string name;
  std::string arguments = "{}";
  if (call.is_object()) {
    call_id = string_member_or(call, "id", "");
    auto function = call.find("function");
    if (function != call.end() && function->is_object()) {
      name = string_member_or(*function, "name", "");
      arguments = string_member_or(*function, "arguments", "{}");
    }
  }
  return Value{
      {"type", "function_call"}, {"call_id", call_id}, {"name", name}, {"arguments", arguments}};
}

Value tool_object(const ModelTool& tool) {
  Value object{{"type", "function"}, {"name", tool.name}, {"strict", false}};
  if (!tool.description.empty()) object["description"] = tool.description;
  object["parameters"] = tool.parameters.is_null()
                             ? Value{{"type", "object"}, {"properties", Value::object()}}
                             : tool.parameters;
  return object;
}

}  // namespace

std::expected<json::Value, WireFailure> build_responses_request(const ModelRequest& request,
                                                                const ProviderOptions& options) {
  if (auto valid = validate_model_request(request); !valid) return std::unexpected(valid.error());
  Value input = Value::array();
  for (const ModelMessage& message : request.messages) {
    if (message.role == "tool") {
      std::string call_id;
      auto parsed = wire_json::parse_value(message.content);
      if (parsed) call_id = string_member_or(*parsed, "request_id", "");
      input.push_back(Value{
          {"type", "function_call_output"}, {"call_id", call_id}, {"output", message.content}});
    } else if (message.role == "user" && !request.attachments.empty()) {
      Value parts = Value::array({input_text(message.content)});
      for (const ModelAttachment& attachment : request.attachments) {
        parts.push_back(Value{{"type", "input_image"},
                              {"image_url", "data:" + attachment_media_type(attachment) +
                                                ";base64," + attachment.data}});
      }
      input.push_back(message_item("user", std::move(parts)));
    } else if (message.role == "assistant") {
      auto calls = parse_assistant_tool_calls(message.content);
      if (!calls) {
        input.push_back(message_item(
            "assistant",
            Value::array({Value{{"type", "output_text"}, {"text", message.content}}})));
      } else {
        if (calls->content.is_string()) {
          input.push_back(message_item(
              "assistant",
              Value::array({Value{{"type", "output_text"}, {"text", calls->content}}})));
        }
        for (const Value& call : calls->tool_calls) input.push_back(function_call_item(call));
      }
    } else {
      input.push_back(message_item(message.role, Value::array({input_text(message.content)})));
    }
  }

  Value body{{"model", select_model_id(request, options, "gpt-5")},
             {"input", std::move(input)},
             {"store", false}};
  if (request.system) body["instructions"] = *request.system;
  if (request.temperature) body["temperature"] = *request.temperature;
  if (!request.tools.empty()) {
    Value tools = Value::array();
    for (const ModelTool& tool : request.tools) tools.push_back(tool_object(tool));
    body["tools"] = std::move(tools);
  }
  if (request.reasoning_effort) {
    body["reasoning"] = Value{{"effort", *request.reasoning_effort}, {"summary", "auto"}};
  }
  return body;
}

namespace {

std::expected<ReplyUsage, std::string> read_responses_usage(const Node& usage) {
  if (auto ok = usage.require_object("struct ResponsesUsage"); !ok)
    return std::unexpected(ok.error());
  auto input = usage.u32_or_zero("input_tokens");
  if (!input) return std::unexpected(input.error());
  auto output = usage.u32_or_zero("output_tokens");
  if (!output) return std::unexpected(output.error());
  return ReplyUsage{*input, *output, *input + *output};
}

// A listed array member: missing is an empty list, null or another type fails.
std::expected<std::optional<Node>, std::string> array_member(const Node& object,
                                                             std::string_view key,
                                                             std::string_view expected) {
  KIV_TRY(m, object.member(key));
  if (!*m) return std::optional<Node>();
  if (auto ok = (*m)->require_array(expected); !ok) return std::unexpected(ok.error());
  return m;
}

std::expected<ProviderReply, std::string> read_responses_object(std::string_view body) {
  KIV_TRY(doc, wire_json::Document::parse(body));
  Node root = Node::root(*doc);
  if (auto ok = root.require_object("struct ResponsesObject"); !ok)
    return std::unexpected(ok.error());
  ProviderReply reply;
  std::vector<std::string> summaries;
  KIV_TRY(output, array_member(root, "output", "a sequence"));
  if (*output) {
    for (std::size_t i = 0; i < (*output)->size(); ++i) {
      Node item = (*output)->element(i);
      if (auto ok = item.require_object("struct ResponsesOutputItem"); !ok) {
        return std::unexpected(ok.error());
      }
      KIV_TRY(type, item.string_or_empty("type"));
      KIV_TRY(content, array_member(item, "content", "a sequence"));
      KIV_TRY(summary, array_member(item, "summary", "a sequence"));
      KIV_TRY(call_id, item.string_or_empty("call_id"));
      KIV_TRY(name, item.string_or_empty("name"));
      KIV_TRY(arguments, item.string_or_empty("arguments"));
      // Every part is read so that a mistyped member fails the body wherever it is.
      std::vector<std::pair<std::string, std::string>> content_parts, summary_parts;
      for (auto [list, parts] :
           {std::pair{&*content, &content_parts}, std::pair{&*summary, &summary_parts}}) {
        if (!*list) continue;
        for (std::size_t k = 0; k < (*list)->size(); ++k) {
          Node part = (*list)->element(k);
          if (auto ok = part.require_object("struct ResponsesContentPart"); !ok) {
            return std::unexpected(ok.error());
          }
          KIV_TRY(part_type, part.string_or_empty("type"));
          KIV_TRY(text, part.string_or_empty("text"));
          parts->emplace_back(std::move(*part_type), std::move(*text));
        }
      }
      if (*type == "message") {
        for (auto& [part_type, text] : content_parts) {
          if (part_type == "output_text" || part_type.empty()) reply.text += text;
        }
      } else if (*type == "reasoning") {
        for (auto& part : summary_parts) {
          if (!part.second.empty()) summaries.push_back(std::move(part.second));
        }
      } else if (*type == "function_call") {
        reply.tool_calls.push_back(
            ReplyToolCall{std::move(*call_id), std::move(*name), std::move(*arguments)});
      }
    }
  }
  if (!summaries.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < summaries.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += summaries[i];
    }
    reply.reasoning = std::move(joined);
  }
  KIV_TRY(usage, root.present("usage"));
  if (*usage) {
    KIV_TRY(counts, read_responses_usage(**usage));
    reply.usage = *counts;
  }
  return reply;
}

struct StreamItem {
  std::string type, id, call_id, name, arguments;
};

struct StreamEnvelope {
  std::string type;
  std::optional<std::string> delta, item_id, call_id;
  std::optional<StreamItem> item;
  // response
  bool has_response = false;
  std::optional<ReplyUsage> usage;
  std::optional<std::string> incomplete_reason;
  std::optional<std::string> response_error_message;
  bool has_response_error = false;
  bool has_incomplete_details = false;
  // error
  bool has_error = false;
  std::optional<std::string> error_message;
};

std::expected<std::optional<std::string>, std::string> error_message(const Node& parent,
                                                                     std::string_view key,
                                                                     bool* present) {
  KIV_TRY(error, parent.present(key));
  *present = error->has_value();
  if (!*error) return std::optional<std::string>();
  if (auto ok = (*error)->require_object("struct StreamError"); !ok)
    return std::unexpected(ok.error());
  return (*error)->optional_string("message");
}

std::expected<StreamEnvelope, std::string> read_envelope(std::string_view payload) {
  KIV_TRY(doc, wire_json::Document::parse(payload));
  Node root = Node::root(*doc);
  if (auto ok = root.require_object("struct StreamEnvelope"); !ok)
    return std::unexpected(ok.error());
  StreamEnvelope envelope;
  KIV_TRY(type, root.required_string("type"));
  envelope.type = std::move(*type);
  KIV_TRY(delta, root.optional_string("delta"));
  envelope.delta = std::move(*delta);
  KIV_TRY(item_id, root.optional_string("item_id"));
  envelope.item_id = std::move(*item_id);
  KIV_TRY(call_id, root.optional_string("call_id"));
  envelope.call_id = std::move(*call_id);
  KIV_TRY(item, root.present("item"));
  if (*item) {
    if (auto ok = (*item)->require_object("struct StreamItem"); !ok)
      return std::unexpected(ok.error());
    StreamItem read;
    for (auto [key, field] : {std::pair{"type", &read.type}, std::pair{"id", &read.id},
                              std::pair{"call_id", &read.call_id}, std::pair{"name", &read.name},
                              std::pair{"arguments", &read.arguments}}) {
      KIV_TRY(value, (*item)->string_or_empty(key));
      *field = std::move(*value);
    }
    envelope.item = std::move(read);
  }
  KIV_TRY(response, root.present("response"));
  if (*response) {
    const Node& r = **response;
    if (auto ok = r.require_object("struct StreamResponse"); !ok)
      return std::unexpected(ok.error());
    envelope.has_response = true;
    KIV_TRY(usage, r.present("usage"));
    if (*usage) {
      KIV_TRY(counts, read_responses_usage(**usage));
      envelope.usage = *counts;
    }
    KIV_TRY(details, r.present("incomplete_details"));
    if (*details) {
      if (auto ok = (*details)->require_object("struct StreamIncompleteDetails"); !ok) {
        return std::unexpected(ok.error());
      }
      envelope.has_incomplete_details = true;
      KIV_TRY(reason, (*details)->optional_string("reason"));
      envelope.incomplete_reason = std::move(*reason);
    }
    KIV_TRY(message, error_message(r, "error", &envelope.has_response_error));
    envelope.response_error_message = std::move(*message);
  }
  KIV_TRY(message, error_message(root, "error", &envelope.has_error));
  envelope.error_message = std::move(*message);
  return envelope;
}

std::string item_call_id(const StreamItem& item) {
  return item.call_id.empty() ? item.id : item.call_id;
}

// The event table applied to one envelope.
std::expected<std::optional<ReplyEvent>, WireFailure> apply_envelope(StreamEnvelope& e,
                                                                     ItemCallIds& item_call_ids) {
  using Result = std::optional<ReplyEvent>;
  const std::string& type = e.type;
  if (type == "response.output_text.delta") {
    if (e.delta && !e.delta->empty()) return Result(TextDelta{std::move(*e.delta)});
    return Result();
  }
  if (type == "response.reasoning_text.delta" || type == "response.reasoning_summary_text.delta") {
    if (e.delta && !e.delta->empty()) return Result(ReasoningDelta{std::move(*e.delta)});
    return Result();
  }
  if (type == "response.output_item.added") {
    if (!e.item || e.item->type != "function_call") return Result();
    std::string call_id = item_call_id(*e.item);
    if (!e.item->id.empty() && e.item->id != call_id) item_call_ids[e.item->id] = call_id;
    if (!call_id.empty() && !e.item->name.empty()) {
      return Result(ToolCallStarted{std::move(call_id), std::move(e.item->name)});
    }
    return Result();
  }
  if (type == "response.output_item.done") {
    if (!e.item || e.item->type != "function_call") return Result();
    std::string call_id = item_call_id(*e.item);
    if (!call_id.empty() && !e.item->name.empty()) {
      return Result(
          ToolCall{std::move(call_id), std::move(e.item->name), std::move(e.item->arguments)});
    }
    return Result();
  }
  if (type == "response.function_call_arguments.delta") {
    std::string call_id;
    if (e.call_id && !e.call_id->empty()) {
      call_id = *e.call_id;
    } else if (e.item_id) {
      auto it = item_call_ids.find(*e.item_id);
      if (it == item_call_ids.end()) return Result();
      call_id = it->second;
    } else {
      return Result();
    }
    if (!call_id.empty() && e.delta && !e.delta->empty()) {
      return Result(ToolCallArgumentsDelta{std::move(call_id), std::move(*e.delta)});
    }
    return Result();
  }
  if (type == "response.completed") return Result(Completed{e.usage});
  if (type == "response.incomplete") {
    return std::unexpected(
        invalid_reply("response incomplete: " + e.incomplete_reason.value_or("unknown")));
  }
  if (type == "response.failed") {
    return std::unexpected(invalid_reply(
        "response failed: " + e.response_error_message.value_or("responses stream failed")));
  }
  if (type == "error") {
    return std::unexpected(provider_error(e.error_message.value_or("responses stream error")));
  }
  return Result();
}

}  // namespace

std::expected<ProviderReply, WireFailure> decode_responses_object(std::string_view body) {
  auto reply = read_responses_object(body);
  if (!reply) return std::unexpected(invalid_reply(reply.error()));
  return std::move(*reply);
}

std::expected<std::optional<ReplyEvent>, WireFailure> decode_responses_event(
    std::string_view text, ItemCallIds& item_call_ids) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = wire_text::trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == ':' || wire_text::starts_with(line, "event:") ||
        wire_text::starts_with(line, "id:") || wire_text::starts_with(line, "retry:")) {
      continue;
    }
    std::string_view payload = line;
    if (wire_text::starts_with(line, "data: ")) {
      payload = line.substr(6);
    } else if (wire_text::starts_with(line, "data:")) {
      payload = line.substr(5);
    }
    if (payload.empty() || payload == "[DONE]") continue;
    auto envelope = read_envelope(payload);
    if (!envelope) return std::unexpected(invalid_reply(envelope.error()));
    auto result = apply_envelope(*envelope, item_call_ids);
    if (!result || *result) return result;
  }
  return std::optional<ReplyEvent>();
}

}  // namespace kiv::model
