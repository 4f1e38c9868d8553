/*
 * Converts a model request into a Responses API body and turns that API's whole or streamed
 * replies into the neutral form. Reading has two steps: JSON goes into plain records, then the
 * records become a reply or an event. A stream shares one ItemCallIds map between its events: an
 * added function call stores its ids there and later argument deltas look them up. The same map
 * must therefore be passed for every event of a stream, in order of arrival.
 */
#include "kiv-core-model/openai_responses.h"

#include "base/text.h"
#include "kiv-core-model/provider_json.h"

namespace kiv::model {
namespace {

using json::Value;

Value input_text(const std::string& text) { return Value{{"type", "input_text"}, {"text", text}}; }

Value message_item(const std::string& role, Value parts) {
  return Value{{"type", "message"}, {"role", role}, {"content", std::move(parts)}};
}

// Fills gaps instead of failing: a call without a function object still gives an item, with an
// empty name and "{}" as arguments. The arguments stay JSON text and are not parsed.
Value function_call_item(const Value& call) {
  std::string call_id;
  std::string name;
  std::string arguments = "{}";
  if (call.is_object()) {
    call_id = json::string_or(call, "id");
    if (const Value* function = json::find_object(call, "function")) {
      name = json::string_or(*function, "name");
      arguments = json::string_or(*function, "arguments", "{}");
    }
  }
  return Value{
      {"type", "function_call"}, {"call_id", call_id}, {"name", name}, {"arguments", arguments}};
}

// A tool always carries parameters here: null is replaced by the schema of an object with no
// properties.
Value responses_tool(const ModelTool& tool) {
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
      auto parsed = parse_json_value(message.content);
      if (parsed) call_id = json::string_or(*parsed, "request_id");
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
        // The content is either a non-empty string or null, so this test alone decides whether a
        // text item comes before the calls.
        if (calls->content.is_string()) {
          input.push_back(message_item(
              "assistant",
              Value::array({Value{{"type", "output_text"}, {"text", calls->content}}})));
        }
        // The input list is flat, so each call is an item of its own: a turn with text and two
        // calls adds three items.
        for (const Value& call : calls->tool_calls) input.push_back(function_call_item(call));
      }
    } else {
      // Remaining roles keep their own word, so a "system" item within the messages stays in the
      // input; request.system goes into instructions instead.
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
    for (const ModelTool& tool : request.tools) tools.push_back(responses_tool(tool));
    body["tools"] = std::move(tools);
  }
  if (request.reasoning_effort) {
    body["reasoning"] = Value{{"effort", *request.reasoning_effort}, {"summary", "auto"}};
  }
  return body;
}

namespace {

using json::RecordReader;

// A missing count reads as 0 and the total is computed, not read: 12 input and 30 output tokens
// give 42. A usage object with just one count is therefore still accepted.
ReplyUsage read_responses_usage(RecordReader& r) {
  std::uint32_t input = r.optional<std::uint32_t>("input_tokens").value_or(0);
  std::uint32_t output = r.optional<std::uint32_t>("output_tokens").value_or(0);
  return ReplyUsage{input, output, input + output};
}

struct ContentPart {
  std::string type;
  std::string text;
};

ContentPart read_content_part(RecordReader& r) {
  ContentPart part;
  part.type = r.defaulted<std::string>("type", "");
  part.text = r.defaulted<std::string>("text", "");
  return part;
}

// One record holds the members of several item kinds; those that do not belong to an item's kind
// stay empty, and type tells which ones matter.
struct OutputItem {
  std::string type;
  std::vector<ContentPart> content;
  std::vector<ContentPart> summary;
  std::string call_id, name, arguments;
};

OutputItem read_output_item(RecordReader& r) {
  OutputItem item;
  item.type = r.defaulted<std::string>("type", "");
  item.content = r.defaulted_list("content", "ResponsesContentPart", read_content_part, kSkip);
  item.summary = r.defaulted_list("summary", "ResponsesContentPart", read_content_part, kSkip);
  item.call_id = r.defaulted<std::string>("call_id", "");
  item.name = r.defaulted<std::string>("name", "");
  item.arguments = r.defaulted<std::string>("arguments", "");
  return item;
}

// Collects the items in output order: message text is joined without a separator, reasoning
// summaries are joined by newlines, and function calls are listed. Item types other than these
// three are passed over. An empty output list gives an empty reply, not a failure.
std::expected<ProviderReply, std::string> read_responses_object(std::string_view body) {
  auto doc = parse_json_record(body);
  if (!doc) return std::unexpected(doc.error());
  RecordReader r(*doc, "ResponsesObject");
  auto output = r.defaulted_list("output", "ResponsesOutputItem", read_output_item, kSkip);
  auto usage = r.optional_record("usage", "ResponsesUsage", read_responses_usage, kSkip);
  // The lists above may hold partial values if a member was bad, so they are used only after this
  // check.
  if (auto done = r.finish(kSkip); !done) return std::unexpected(done.error().message);

  ProviderReply reply;
  std::string reasoning;
  bool has_reasoning = false;
  for (OutputItem& item : output) {
    if (item.type == "message") {
      for (const ContentPart& part : item.content) {
        // A part without a type counts as output text; a part of another type adds nothing.
        if (part.type == "output_text" || part.type.empty()) reply.text += part.text;
      }
    } else if (item.type == "reasoning") {
      for (const ContentPart& part : item.summary) {
        if (part.text.empty()) continue;
        // The newline goes in only between non-empty parts, across items as well: "a", "" and "b"
        // give "a\nb".
        if (has_reasoning) reasoning += '\n';
        reasoning += part.text;
        has_reasoning = true;
      }
    } else if (item.type == "function_call") {
      reply.tool_calls.push_back(
          ReplyToolCall{std::move(item.call_id), std::move(item.name), std::move(item.arguments)});
    }
  }
  // Without any non-empty summary the reasoning stays unset instead of becoming an empty string.
  if (has_reasoning) reply.reasoning = std::move(reasoning);
  reply.usage = usage;
  return reply;
}

struct StreamItem {
  std::string type, id, call_id, name, arguments;
};

StreamItem read_stream_item(RecordReader& r) {
  StreamItem item;
  item.type = r.defaulted<std::string>("type", "");
  item.id = r.defaulted<std::string>("id", "");
  item.call_id = r.defaulted<std::string>("call_id", "");
  item.name = r.defaulted<std::string>("name", "");
  item.arguments = r.defaulted<std::string>("arguments", "");
  return item;
}

struct StreamError {
  std::optional<std::string> message;
};

StreamError read_stream_error(RecordReader& r) {
  return StreamError{r.optional<std::string>("message")};
}

struct StreamIncompleteDetails {
  std::optional<std::string> reason;
};

struct StreamResponse {
  std::optional<ReplyUsage> usage;
  std::optional<StreamIncompleteDetails> incomplete_details;
  std::optional<StreamError> error;
};

// The three members serve different events: usage a completed one, incomplete_details an
// incomplete one and error a failed one. Each may be absent.
StreamResponse read_stream_response(RecordReader& r) {
  StreamResponse response;
  response.usage = r.optional_record("usage", "ResponsesUsage", read_responses_usage, kSkip);
  response.incomplete_details = r.optional_record(
      "incomplete_details", "StreamIncompleteDetails",
      [](RecordReader& d) { return StreamIncompleteDetails{d.optional<std::string>("reason")}; },
      kSkip);
  response.error = r.optional_record("error", "StreamError", read_stream_error, kSkip);
  return response;
}

// One record covers the members of all the handled event types. Only type is required, so an event
// of an unknown type can still be read and then ignored.
struct StreamEnvelope {
  std::string type;
  std::optional<std::string> delta, item_id, call_id;
  std::optional<StreamItem> item;
  std::optional<StreamResponse> response;
  std::optional<StreamError> error;
};

std::expected<StreamEnvelope, std::string> read_envelope(std::string_view payload) {
  auto doc = parse_json_record(payload);
  if (!doc) return std::unexpected(doc.error());
  RecordReader r(*doc, "StreamEnvelope");
  StreamEnvelope envelope;
  envelope.type = r.required<std::string>("type");
  envelope.delta = r.optional<std::string>("delta");
  envelope.item_id = r.optional<std::string>("item_id");
  envelope.call_id = r.optional<std::string>("call_id");
  envelope.item = r.optional_record("item", "StreamItem", read_stream_item, kSkip);
  envelope.response = r.optional_record("response", "StreamResponse", read_stream_response, kSkip);
  envelope.error = r.optional_record("error", "StreamError", read_stream_error, kSkip);
  if (auto done = r.finish(kSkip); !done) return std::unexpected(done.error().message);
  return envelope;
}

// The call_id wins and the item id stands in when it is empty. The added and done events both use
// this rule, so their tool events carry the same id and meet in one reply entry.
std::string item_call_id(const StreamItem& item) {
  return item.call_id.empty() ? item.id : item.call_id;
}

// The event table applied to one envelope.
std::expected<std::optional<ReplyEvent>, WireFailure> apply_envelope(StreamEnvelope& e,
                                                                     ItemCallIds& item_call_ids) {
  using Result = std::optional<ReplyEvent>;
  const std::string& type = e.type;
  if (type == "response.output_text.delta") {
    // An empty or missing delta yields no event, so the caller sees text events only when there is
    // text to add.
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
    // With item id fc_1 and call_id call_9 the map gains fc_1 -> call_9. This comes before the
    // name check, so later argument deltas can be resolved even if no start event goes out.
    if (!e.item->id.empty() && e.item->id != call_id) item_call_ids[e.item->id] = call_id;
    if (!call_id.empty() && !e.item->name.empty()) {
      return Result(ToolCallStarted{std::move(call_id), std::move(e.item->name)});
    }
    return Result();
  }
  if (type == "response.output_item.done") {
    if (!e.item || e.item->type != "function_call") return Result();
    std::string call_id = item_call_id(*e.item);
    // The done item carries the complete arguments, and apply_reply_event lets them replace the
    // streamed pieces, so the text is not doubled.
    if (!call_id.empty() && !e.item->name.empty()) {
      return Result(
          ToolCall{std::move(call_id), std::move(e.item->name), std::move(e.item->arguments)});
    }
    return Result();
  }
  if (type == "response.function_call_arguments.delta") {
    std::string call_id;
    // A call_id in the event itself wins over the map. Otherwise the item_id must have been stored
    // by an earlier added event; one that the map does not hold yields no event, not a failure.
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
  if (type == "response.completed") {
    // Completion is reported even without a response object or usage; the usage is then unset.
    return Result(Completed{e.response ? e.response->usage : std::nullopt});
  }
  // An incomplete response is a failure even if text has already been streamed. A reason of
  // max_output_tokens gives "response incomplete: max_output_tokens", and a missing one gives
  // "unknown".
  if (type == "response.incomplete") {
    std::optional<std::string> reason;
    if (e.response && e.response->incomplete_details)
      reason = e.response->incomplete_details->reason;
    return std::unexpected(invalid_reply("response incomplete: " + reason.value_or("unknown")));
  }
  if (type == "response.failed") {
    std::optional<std::string> message;
    if (e.response && e.response->error) message = e.response->error->message;
    return std::unexpected(
        invalid_reply("response failed: " + message.value_or("responses stream failed")));
  }
  // This event carries its error at the top level, not inside response, and gives a ProviderError
  // where a failed response gives an InvalidReply.
  if (type == "error") {
    std::optional<std::string> message;
    if (e.error) message = e.error->message;
    return std::unexpected(provider_error(message.value_or("responses stream error")));
  }
  // Other event types are ignored, so a stream may carry types not handled above without failing.
  return Result();
}

}  // namespace

std::expected<ProviderReply, WireFailure> decode_responses_object(std::string_view body) {
  auto reply = read_responses_object(body);
  if (!reply) return std::unexpected(invalid_reply(reply.error()));
  return std::move(*reply);
}

// Takes the text of one event, with or without its field prefixes, and scans it line by line. An
// empty optional means that the event was read but has nothing to add to the reply.
std::expected<std::optional<ReplyEvent>, WireFailure> decode_responses_event(
    std::string_view text, ItemCallIds& item_call_ids) {
  std::size_t start = 0;
  // The bound includes text.size(), so empty text and a final newline each give one last empty
  // line, which is skipped. A last line without a newline ends at text.size(), and start then
  // passes the bound.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = kiv::text::trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == ':' || line.starts_with("event:") ||
        line.starts_with("id:") || line.starts_with("retry:")) {
      continue;
    }
    // A line without a data prefix is taken as the JSON itself, so bare payloads can be passed in
    // too.
    std::string_view payload = line;
    // The prefix with the space is tested first, since "data:" matches both forms and would leave
    // the space in the payload.
    if (line.starts_with("data: ")) {
      payload = line.substr(6);
    } else if (line.starts_with("data:")) {
      payload = line.substr(5);
    }
    // The [DONE] marker is not JSON, so it must be skipped before parsing or it would be reported
    // as an invalid reply.
    if (payload.empty() || payload == "[DONE]") continue;
    auto envelope = read_envelope(payload);
    if (!envelope) return std::unexpected(invalid_reply(envelope.error()));
    auto result = apply_envelope(*envelope, item_call_ids);
    // The first failure or reply event ends the scan; a line that yields neither lets it go on to
    // the next.
    if (!result || *result) return result;
  }
  return std::optional<ReplyEvent>();
}

}  // namespace kiv::model
