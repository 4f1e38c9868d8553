/*
 * Builds the JSON body of a Claude Messages request and turns the service's answers, whole or
 * streamed, into provider-neutral replies and events. The request path validates, gathers system
 * texts into one field, converts the other messages in order and then settles the token limits.
 * The whole-body path reads content blocks first and merges them into one reply afterwards. The
 * streaming path takes one event per call and keeps what later events need, the input token count
 * and the tool ids by block index, in the caller's state. That state must therefore belong to a
 * single stream, with events passed in order of arrival.
 */
#include "kiv-core-model/claude.h"

#include "base/text.h"
#include "kiv-core-model/claude_tool_messages.h"
#include "kiv-core-model/provider_json.h"

namespace kiv::model {
namespace {

using json::Value;

// An empty description is left out, while input_schema is written for every tool: null parameters
// become a schema that accepts an object.
Value claude_tool(const ModelTool& tool) {
  Value object{{"name", tool.name}};
  if (!tool.description.empty()) object["description"] = tool.description;
  object["input_schema"] = tool.parameters.is_null() ? Value{{"type", "object"}} : tool.parameters;
  return object;
}

}  // namespace

// An unknown word is not an error: the request builder then sends the request without thinking.
std::optional<std::uint32_t> thinking_budget(std::string_view effort) {
  // The table's words are ASCII, and no non-ASCII character lower-cases to
  // one of their letters, so ASCII folding matches them as Unicode would.
  std::string word = kiv::text::ascii_lower(effort);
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

  std::optional<std::size_t> last_user = last_user_message(request);

  Value messages = Value::array();
  // Starts from the request's own system text, and system messages are appended after a blank
  // line: "A" followed by a message "B" gives "A\n\nB". They never enter the messages array.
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
      // Assistant content that does not parse as tool calls falls through and is sent as ordinary
      // text.
      if (auto calls = parse_assistant_tool_calls(message.content)) {
        auto converted = claude_tool_use_message(*calls);
        if (!converted) return std::unexpected(converted.error());
        messages.push_back(std::move(*converted));
        continue;
      }
    }
    // Attachments go only on the last user message, after its text. Without a user message
    // last_user is empty and equals no index, so this branch is never taken.
    if (last_user == i && !request.attachments.empty()) {
      Value blocks = Value::array({Value{{"type", "text"}, {"text", message.content}}});
      for (const auto& attachment : request.attachments)
        blocks.push_back(claude_attachment_block(attachment));
      messages.push_back(Value{{"role", "user"}, {"content", std::move(blocks)}});
    } else {
      messages.push_back(Value{{"role", message.role}, {"content", message.content}});
    }
  }
  // With no user message to carry them, the attachments form a user message of their own at the
  // end.
  if (!last_user && !request.attachments.empty()) {
    Value blocks = Value::array();
    for (const auto& attachment : request.attachments)
      blocks.push_back(claude_attachment_block(attachment));
    messages.push_back(Value{{"role", "user"}, {"content", std::move(blocks)}});
  }
  // Reached when the request held nothing but system messages and had no attachments.
  if (messages.empty()) {
    return std::unexpected(provider_error("Claude requires at least one non-system message"));
  }

  Value body{{"model", std::move(model)}};
  // Plain values rather than an optional: gcc's -O2 flow analysis misreads the latter here.
  std::uint32_t budget = 0;
  bool thinking = false;
  if (request.reasoning_effort) {
    if (auto found = thinking_budget(*request.reasoning_effort)) {
      budget = *found;
      thinking = true;
    }
  }
  if (thinking) {
    // Thinking tokens count towards max_tokens, so the limit has to exceed the budget. With "high"
    // (24000), a limit of 32000 stays, while 8000 or exactly 24000 becomes 28096, leaving 4096 for
    // the answer.
    body["max_tokens"] = options.max_tokens > budget ? options.max_tokens : budget + 4096;
  } else {
    body["max_tokens"] = options.max_tokens;
  }
  body["messages"] = std::move(messages);
  if (system) body["system"] = *system;
  // The service does not accept a changed temperature together with thinking, so the caller's
  // value is dropped in that case.
  if (!thinking && request.temperature) body["temperature"] = *request.temperature;
  if (!request.tools.empty()) {
    Value tools = Value::array();
    for (const auto& tool : request.tools) tools.push_back(claude_tool(tool));
    body["tools"] = std::move(tools);
  }
  if (thinking) body["thinking"] = Value{{"type", "enabled"}, {"budget_tokens", budget}};
  return body;
}

namespace {

using json::RecordReader;

struct ClaudeUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
};

ClaudeUsage read_claude_usage(RecordReader& r) {
  ClaudeUsage usage;
  usage.input_tokens = r.optional<std::uint32_t>("input_tokens").value_or(0);
  usage.output_tokens = r.optional<std::uint32_t>("output_tokens").value_or(0);
  return usage;
}

// One content block; a block of an unknown type is kept as its type name so
// that the reply can be refused once the reader has finished.
struct ContentBlock {
  std::string type;
  std::string text;
  ReplyToolCall call;
};

// The type is read first because it decides which other fields are required. Thinking text shares
// the text field, and the type tells the two apart later.
ContentBlock read_content_block(RecordReader& r) {
  ContentBlock block;
  block.type = r.required<std::string>("type");
  if (block.type == "text") {
    block.text = r.required<std::string>("text");
  } else if (block.type == "thinking") {
    block.text = r.required<std::string>("thinking");
  } else if (block.type == "tool_use") {
    block.call.id = r.required<std::string>("id");
    block.call.name = r.required<std::string>("name");
    // The input is kept as JSON text with sorted keys, so the same arguments give the same text
    // whatever order they arrived in.
    block.call.arguments = json::write_sorted_compact(r.required<Value>("input"));
  }
  return block;
}

std::expected<ProviderReply, std::string> read_claude_response(std::string_view body) {
  auto doc = parse_json_record(body);
  if (!doc) return std::unexpected(doc.error());
  null_means_missing(doc->root(), "content");
  RecordReader r(*doc, "ClaudeResponse");
  // These two values are discarded; reading them only makes a body without them fail.
  r.required<std::string>("id");
  r.required<std::string>("type");
  auto blocks = r.defaulted_list("content", "ResponseContentBlock", read_content_block, kSkip);
  auto usage = r.optional_record("usage", "ClaudeUsage", read_claude_usage, kSkip);
  // Errors from the reads above surface here, so blocks and usage must not be used before this
  // check.
  if (auto done = r.finish(kSkip); !done) return std::unexpected(done.error().message);

  ProviderReply reply;
  for (ContentBlock& block : blocks) {
    if (block.type == "text") {
      reply.text += block.text;
    } else if (block.type == "thinking") {
      reply.reasoning = std::move(block.text);
    } else if (block.type == "tool_use") {
      reply.tool_calls.push_back(std::move(block.call));
    } else {
      return std::unexpected("unknown variant `" + block.type +
                             "`, expected one of `text`, `thinking`, `tool_use`");
    }
  }
  if (usage) {
    reply.usage = ReplyUsage{usage->input_tokens, usage->output_tokens,
                             usage->input_tokens + usage->output_tokens};
  }
  return reply;
}

struct StreamEvent {
  std::string type;
  std::optional<std::uint32_t> index;
  std::optional<Value> delta, content_block, message;
  std::optional<ClaudeUsage> usage;
};

// The delta, content_block and message members stay raw JSON because their shape depends on the
// event, and the caller picks out what it needs.
std::expected<StreamEvent, std::string> read_stream_event(std::string_view data) {
  auto doc = parse_json_record(data);
  if (!doc) return std::unexpected(doc.error());
  RecordReader r(*doc, "StreamEvent");
  StreamEvent event;
  event.type = r.defaulted<std::string>("type", "");
  event.index = r.optional<std::uint32_t>("index");
  event.delta = r.optional<Value>("delta");
  event.content_block = r.optional<Value>("content_block");
  event.message = r.optional<Value>("message");
  event.usage = r.optional_record("usage", "ClaudeUsage", read_claude_usage, kSkip);
  if (auto done = r.finish(kSkip); !done) return std::unexpected(done.error().message);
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
  // Handled before the general parsing because an error event ends in a failure either way: the
  // classified provider error, or an invalid reply if its data is not JSON.
  if (name == "error") {
    auto value = parse_json_value(data);
    if (!value) return std::unexpected(invalid_reply(value.error()));
    return std::unexpected(classify_provider_error(*value));
  }
  // Other events are dropped before their data is parsed, so malformed data in them cannot fail
  // the stream.
  if (name != "message_start" && name != "content_block_start" && name != "content_block_delta" &&
      name != "message_delta") {
    return Result();
  }
  auto event = read_stream_event(data);
  // Comes before the check for a failed parse: this event only supplies the input count, so a
  // malformed one is passed over, whereas in the events below it is an error.
  if (name == "message_start") {
    if (!event || !event->message) return Result();
    const Value* usage = json::find_member(*event->message, "usage");
    const Value* input = usage != nullptr ? json::find_member(*usage, "input_tokens") : nullptr;
    if (input != nullptr && input->is_number_unsigned()) {
      state.input_token_count += static_cast<std::uint32_t>(input->get<std::uint64_t>());
    }
    return Result();
  }
  if (!event) return std::unexpected(invalid_reply(event.error()));

  if (name == "content_block_start") {
    if (!event->content_block) return Result();
    const Value& block = *event->content_block;
    if (json::string_or(block, "type") != "tool_use") return Result();
    std::string id = json::string_or(block, "id");
    // Later argument deltas carry only the block index, so the id is recorded under it here.
    if (!id.empty() && event->index) state.tool_block_ids[*event->index] = id;
    return Result(ToolCallStarted{std::move(id), json::string_or(block, "name")});
  }
  if (name == "content_block_delta") {
    if (!event->delta) return Result();
    const Value& delta = *event->delta;
    std::string type = json::string_or(delta, "type");
    if (type == "text_delta") return Result(TextDelta{json::string_or(delta, "text")});
    if (type == "thinking_delta") {
      return Result(ReasoningDelta{json::string_or(delta, "thinking")});
    }
    if (type == "input_json_delta") {
      std::uint32_t index = event->index.value_or(0);
      auto it = state.tool_block_ids.find(index);
      // A delta whose block recorded no id gets a made-up one from its index, such as "toolu_3"
      // for index 3; a missing index counts as 0. Fragments of one block thus still share an id.
      std::string id =
          it != state.tool_block_ids.end() ? it->second : "toolu_" + std::to_string(index);
      return Result(ToolCallArgumentsDelta{std::move(id), json::string_or(delta, "partial_json")});
    }
    return Result();
  }
  // message_delta
  std::optional<ReplyUsage> usage;
  if (event->usage) {
    usage = ReplyUsage{0, event->usage->output_tokens, event->usage->output_tokens};
  }
  // The input count comes from message_start and the output count from this event. With 100 and 20
  // the usage is 100, 20 and 120. Without an input count the output-only usage above stands, and
  // with neither the usage remains empty.
  if (state.input_token_count != 0) {
    std::uint32_t output = event->usage ? event->usage->output_tokens : 0;
    usage = ReplyUsage{state.input_token_count, output, state.input_token_count + output};
  }
  return Result(Completed{usage});
}

}  // namespace kiv::model
