/*
 * Converts a model request into a chat completions body and reads whole replies and single stream
 * chunks back. Both readers parse the JSON, let prepare_choices normalise the tree, read it into
 * records and then check finish before the values are used. A whole reply becomes a ProviderReply
 * here, while a chunk stays a plain record whose tool-call fragments the caller must join. No
 * state is kept between calls.
 */
#include "kiv-core-model/openai_compatible.h"

#include "base/text.h"
#include "kiv-core-model/provider_json.h"

namespace kiv::model {
namespace {

using json::Value;

// Null parameters are left out altogether; no replacement schema is sent in this protocol.
Value chat_tool(const ModelTool& tool) {
  Value function = Value::object();
  if (!tool.description.empty()) function["description"] = tool.description;
  function["name"] = tool.name;
  if (!tool.parameters.is_null()) function["parameters"] = tool.parameters;
  return Value{{"function", std::move(function)}, {"type", "function"}};
}

}  // namespace

std::string strip_think_blocks(std::string_view text) {
  if (text.find("<think>") == std::string_view::npos) return std::string(text);
  // Tags are looked up in the lowercased copy while characters are taken from the original, so
  // both must keep the same byte positions.
  std::string lower = kiv::text::ascii_lower(text);
  std::string_view folded = lower;
  std::string out;
  std::size_t depth = 0;
  std::size_t i = 0;
  // Depth counts open tags, and text is copied only at depth 0.
  // "a<think>b<think>c</think>d</think>e" runs through depths 1, 2, 1, 0 and gives "ae". A closing
  // tag at depth 0 is copied as ordinary text, and a block that is never closed drops everything
  // after its opening tag.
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
  // Trimming happens only on this path, to remove the space left around a cut block; text without
  // a tag keeps its outer whitespace.
  return std::string(kiv::text::trim(out));
}

// Packs the data into a data URL: media type image/png with data QUJD gives
// "data:image/png;base64,QUJD". Other media types use the same URL inside a file part, which names
// the file only if a filename is known.
json::Value chat_attachment_part(const ModelAttachment& attachment) {
  std::string media_type = attachment_media_type(attachment);
  std::string url = "data:" + media_type + ";base64," + attachment.data;
  if (media_type.starts_with("image/")) {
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

  std::optional<std::size_t> last_user = last_user_message(request);
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    const ModelMessage& message = request.messages[i];
    // Attachments go with the last user message alone, so earlier turns stay plain strings. An
    // unset last_user compares unequal to every index, which leaves the attachments for the step
    // after the loop.
    if (last_user == i && !request.attachments.empty()) {
      Value parts = Value::array({Value{{"text", message.content}, {"type", "text"}}});
      for (const auto& attachment : request.attachments)
        parts.push_back(chat_attachment_part(attachment));
      messages.push_back(Value{{"content", std::move(parts)}, {"role", "user"}});
    } else if (message.role == "tool") {
      messages.push_back(Value{
          {"content", message.content}, {"role", "tool"}, {"tool_call_id", message.tool_call_id}});
    } else if (message.role == "assistant") {
      // The stored JSON text is unpacked into real content and tool_calls members. A turn without
      // text sends content as null.
      if (auto calls = parse_assistant_tool_calls(message.content)) {
        Value tool_calls(Value::value_t::array);
        for (auto& call : calls->tool_calls) tool_calls.push_back(call);
        messages.push_back(Value{{"content", calls->content},
                                 {"role", "assistant"},
                                 {"tool_calls", std::move(tool_calls)}});
      } else {
        // Thinking is stripped from plain assistant answers only; tool turns and other roles are
        // sent unchanged.
        messages.push_back(
            Value{{"content", strip_think_blocks(message.content)}, {"role", message.role}});
      }
    } else {
      messages.push_back(Value{{"content", message.content}, {"role", message.role}});
    }
  }
  // Without a user message the attachments would be lost, so they get a user message of their own,
  // with no text part.
  if (!last_user && !request.attachments.empty()) {
    Value parts = Value::array();
    for (const auto& attachment : request.attachments)
      parts.push_back(chat_attachment_part(attachment));
    messages.push_back(Value{{"content", std::move(parts)}, {"role", "user"}});
  }

  Value body{{"messages", std::move(messages)},
             {"model", select_model_id(request, options, "gpt-4")}};
  if (request.reasoning_effort) {
    std::string word = kiv::text::ascii_lower(*request.reasoning_effort);
    // The two words are compared in lower case, but the value is sent as the request spelled it:
    // "OFF" leaves the member out, "High" is sent as "High".
    if (word != "auto" && word != "off") body["reasoning_effort"] = *request.reasoning_effort;
  }
  body["reasoning_split"] = true;
  if (request.temperature) body["temperature"] = *request.temperature;
  // Both tool members are left out when there are no tools, so tool_choice is not sent without a
  // list to choose from.
  if (!request.tools.empty()) {
    body["tool_choice"] = "auto";
    Value tools = Value::array();
    for (const auto& tool : request.tools) tools.push_back(chat_tool(tool));
    body["tools"] = std::move(tools);
  }
  return body;
}

namespace {

using json::RecordReader;

UsageDto read_usage(RecordReader& r) {
  UsageDto usage;
  usage.prompt_tokens = r.required<std::uint32_t>("prompt_tokens");
  usage.completion_tokens = r.required<std::uint32_t>("completion_tokens");
  usage.total_tokens = r.required<std::uint32_t>("total_tokens");
  return usage;
}

// In a whole reply the id, name and arguments are all required, unlike in a stream fragment, where
// each may be absent.
ReplyToolCall read_tool_call_result(RecordReader& r) {
  ReplyToolCall call;
  call.id = r.required<std::string>("id");
  // The value is dropped because nothing in the reply depends on it.
  r.defaulted<std::string>("type", "");
  auto function = r.required_record(
      "function", "FunctionResultDto",
      [](RecordReader& f) {
        std::pair<std::string, std::string> named;
        named.first = f.required<std::string>("name");
        named.second = f.required<std::string>("arguments");
        return named;
      },
      kSkip);
  call.name = std::move(function.first);
  call.arguments = std::move(function.second);
  return call;
}

struct MessageDto {
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::vector<ReplyToolCall> tool_calls;
};

MessageDto read_message(RecordReader& r) {
  MessageDto message;
  message.content = r.optional<std::string>("content");
  message.reasoning_content = r.optional<std::string>("reasoning_content");
  message.tool_calls =
      r.defaulted_list("tool_calls", "ToolCallResultDto", read_tool_call_result, kSkip);
  return message;
}

struct ChoiceDto {
  std::optional<MessageDto> message;
  std::optional<std::string> finish_reason;
};

ChoiceDto read_choice(RecordReader& r) {
  ChoiceDto choice;
  choice.message = r.optional_record("message", "MessageDto", read_message, kSkip);
  choice.finish_reason = r.optional<std::string>("finish_reason");
  return choice;
}

// Lists whose null means "no elements", and a stream choice's missing delta,
// are made explicit before the records are read.
void prepare_choices(json::Value& root, const char* inner, bool delta) {
  null_means_missing(root, "choices");
  // The contains test comes first because operator[] on a mutable object would insert a null
  // member for a missing key.
  auto* choices = root.is_object() && root.contains("choices") ? &root["choices"] : nullptr;
  if (choices == nullptr || !choices->is_array()) return;
  for (json::Value& choice : *choices) {
    // The empty delta must be added before the lookup below, so that the choice then has a holder
    // to normalise.
    if (delta) missing_means_empty_object(choice, "delta");
    if (json::Value* holder =
            choice.is_object() && choice.contains(inner) ? &choice[inner] : nullptr) {
      null_means_missing(*holder, "tool_calls");
    }
  }
}

std::expected<ProviderReply, WireFailure> read_chat_completion(std::string_view body) {
  auto doc = parse_json_record(body);
  if (!doc) return std::unexpected(invalid_reply(doc.error()));
  // This edits the parsed tree, so it has to run before the reader takes values from it.
  prepare_choices(doc->root(), "message", false);
  RecordReader r(*doc, "ChatCompletionResponse");
  auto choices = r.defaulted_list("choices", "ChoiceDto", read_choice, kSkip);
  auto usage = r.optional_record("usage", "UsageDto", read_usage, kSkip);
  // The reads above hand back plain values even when a member is bad; the error appears here, so
  // nothing may be used before this check.
  if (auto done = r.finish(kSkip); !done)
    return std::unexpected(invalid_reply(done.error().message));

  if (choices.empty()) return std::unexpected(invalid_reply("no choices in response"));
  // Only the first choice is turned into the reply; further choices are read but not used.
  if (!choices.front().message) return std::unexpected(invalid_reply("no message in choice"));
  MessageDto& message = *choices.front().message;
  ProviderReply reply;
  // Missing content becomes empty text, whereas missing reasoning stays unset.
  reply.text = message.content.value_or("");
  reply.tool_calls = std::move(message.tool_calls);
  reply.reasoning = std::move(message.reasoning_content);
  if (usage)
    reply.usage = ReplyUsage{usage->prompt_tokens, usage->completion_tokens, usage->total_tokens};
  return reply;
}

// The index is the one required member. Later fragments of a call may come without id or name,
// which leaves the index to tie them to the first.
StreamToolCallDto read_stream_tool_call(RecordReader& r) {
  StreamToolCallDto call;
  call.index = r.required<std::uint32_t>("index");
  call.id = r.optional<std::string>("id");
  call.type = r.optional<std::string>("type");
  call.function = r.optional_record(
      "function", "StreamFunctionDto",
      [](RecordReader& f) {
        return StreamFunctionDto{f.optional<std::string>("name"),
                                 f.optional<std::string>("arguments")};
      },
      kSkip);
  return call;
}

StreamChoiceDto read_stream_choice(RecordReader& r) {
  StreamChoiceDto choice;
  // A delta is required here, but a choice that lacks one still passes because prepare_choices has
  // already supplied an empty object.
  choice.delta = r.required_record(
      "delta", "StreamDeltaDto",
      [](RecordReader& d) {
        StreamDeltaDto delta;
        delta.content = d.optional<std::string>("content");
        delta.reasoning_content = d.optional<std::string>("reasoning_content");
        delta.tool_calls =
            d.defaulted_list("tool_calls", "StreamToolCallDto", read_stream_tool_call, kSkip);
        return delta;
      },
      kSkip);
  choice.finish_reason = r.optional<std::string>("finish_reason");
  return choice;
}

std::expected<StreamChunk, std::string> read_chunk(std::string_view data) {
  auto doc = parse_json_record(data);
  if (!doc) return std::unexpected(doc.error());
  prepare_choices(doc->root(), "delta", true);
  RecordReader r(*doc, "StreamChunk");
  StreamChunk chunk;
  chunk.choices = r.defaulted_list("choices", "StreamChoiceDto", read_stream_choice, kSkip);
  chunk.usage = r.optional_record("usage", "UsageDto", read_usage, kSkip);
  // Choices default to an empty list, so a chunk that carries only an error or only usage reads
  // without failure.
  chunk.error = r.optional_record(
      "error", "StreamErrorDto",
      [](RecordReader& e) {
        return StreamErrorDto{e.optional<std::string>("code"), e.optional<std::string>("message")};
      },
      kSkip);
  // The error is returned as bare text; the caller decides which failure kind it becomes.
  if (auto done = r.finish(kSkip); !done) return std::unexpected(done.error().message);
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
