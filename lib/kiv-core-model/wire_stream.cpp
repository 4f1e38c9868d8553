/*
 * Turns a provider's whole HTTP answer, plain JSON or a server-sent event stream, into one
 * ProviderReply, and refuses answers whose completion is not confirmed. decode_provider_stream
 * checks status, mode and size, then hands JSON to decode_json_reply or splits a stream into
 * events. Each event goes to completion_marker, which looks for an accepted stop reason, and to
 * the protocol's decoder, whose reply events are applied in order to one ReplyBuilder. State that
 * spans events, such as the pending tool calls, belongs to a single stream.
 */
#include "kiv-core-model/wire_stream.h"

#include "base/text.h"
#include "kiv-core-model/claude.h"
#include "kiv-core-model/openai_compatible.h"
#include "kiv-core-model/openai_responses.h"
#include "kiv-core-model/provider_json.h"

namespace kiv::model {
namespace {

using json::Value;

// Takes a null pointer so that a missing member simply fails the test.
bool string_is_one_of(const Value* value, std::initializer_list<std::string_view> words) {
  if (value == nullptr || !value->is_string()) return false;
  const auto& text = value->get_ref<const std::string&>();
  for (auto word : words) {
    if (text == word) return true;
  }
  return false;
}

// Only the first choice counts. A finish_reason of "length" is not in the list, so a reply cut off
// at its token limit stays unconfirmed.
bool chat_finished(const Value& value) {
  const Value* choices = json::find_member(value, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return false;
  return string_is_one_of(json::find_member((*choices)[0], "finish_reason"),
                          {"stop", "tool_calls"});
}

// Here too a stop at the token limit, "max_tokens", is not accepted as completion.
const std::initializer_list<std::string_view> kClaudeStops = {"end_turn", "tool_use",
                                                              "stop_sequence"};

template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  // With <= a text that ends in a newline yields one more, empty line, and an empty text yields
  // one empty line, so callbacks must cope with those.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    f(text.substr(start, end - start));
    start = end + 1;
  }
}

std::expected<ProviderReply, WireFailure> decode_json_reply(WireProtocol protocol,
                                                            std::string_view body) {
  // This tree serves only the completion check; the protocol's decoder then reads the body again
  // from the text.
  auto value = parse_json_value(body);
  if (!value) return std::unexpected(invalid_reply("invalid provider JSON"));
  bool confirmed = false;
  switch (protocol) {
    case WireProtocol::anthropic_messages:
      confirmed = string_is_one_of(json::find_member(*value, "stop_reason"), kClaudeStops);
      break;
    case WireProtocol::openai_responses:
      confirmed = string_is_one_of(json::find_member(*value, "status"), {"completed"});
      break;
    case WireProtocol::openai_chat:
      confirmed = chat_finished(*value);
      break;
  }
  if (!confirmed) return std::unexpected(invalid_reply("provider completion unconfirmed"));
  switch (protocol) {
    case WireProtocol::anthropic_messages:
      return decode_messages_response(body);
    case WireProtocol::openai_responses:
      return decode_responses_object(body);
    case WireProtocol::openai_chat:
      break;
  }
  return decode_chat_completion(body);
}

// The name and data of an Anthropic event: the last "event: " and "data: " lines.
std::pair<std::string, std::string> messages_name_and_data(std::string_view event) {
  std::string name, data;
  for_each_line(event, [&](std::string_view raw) {
    std::string_view line = kiv::text::trim(raw);
    if (line.starts_with("event: ")) {
      name = std::string(kiv::text::trim(line.substr(7)));
    } else if (line.starts_with("data: ")) {
      data = std::string(kiv::text::trim(line.substr(6)));
    }
  });
  return {std::move(name), std::move(data)};
}

}  // namespace

// A blank line closes an event, and a run of blank lines adds no empty ones. The body "data:
// a\r\n\r\ndata: b" gives two events, "data: a" and "data: b", because a line holding only \r\n is
// blank once its ending is stripped.
std::vector<std::string> split_sse_events(std::string_view body) {
  std::vector<std::string> events;
  std::string current;
  auto take_line = [&](std::string_view bytes) {
    std::string line = kiv::text::utf8_lossy(bytes);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty()) {
      if (!current.empty()) events.push_back(std::move(current));
      // A moved-from string has unspecified content, so it is cleared before the next event is
      // collected.
      current.clear();
      return;
    }
    if (!current.empty()) current += '\n';
    current += line;
  };
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) {
      take_line(body.substr(start));
      break;
    }
    take_line(body.substr(start, end + 1 - start));
    start = end + 1;
  }
  // A body may end without a closing blank line; its last event is kept.
  if (!current.empty()) events.push_back(std::move(current));
  return events;
}

bool completion_marker(WireProtocol protocol, std::string_view event) {
  std::string joined;
  bool first = true;
  for_each_line(event, [&](std::string_view raw) {
    std::string_view line = kiv::text::trim(raw);
    if (!line.starts_with("data:")) return;
    // The flag decides on the separator, not whether joined is empty, so an empty first data line
    // still counts as a line.
    if (!first) joined += '\n';
    first = false;
    joined += kiv::text::trim_start(line.substr(5));
  });
  auto value = parse_json_value(joined);
  // Data that does not parse is merely no marker; this function has no way to report an error.
  if (!value) return false;
  switch (protocol) {
    case WireProtocol::openai_chat:
      return chat_finished(*value);
    case WireProtocol::anthropic_messages: {
      const Value* delta = json::find_member(*value, "delta");
      // The null test must stay ahead of the last operand, which dereferences delta.
      return string_is_one_of(json::find_member(*value, "type"), {"message_delta"}) &&
             delta != nullptr &&
             string_is_one_of(json::find_member(*delta, "stop_reason"), kClaudeStops);
    }
    case WireProtocol::openai_responses: {
      const Value* response = json::find_member(*value, "response");
      return string_is_one_of(json::find_member(*value, "type"), {"response.completed"}) &&
             response != nullptr &&
             string_is_one_of(json::find_member(*response, "status"), {"completed"});
    }
  }
  return false;
}

// The caller passes the same pending map for all chunks of one stream, since a tool call's id and
// name may come in one chunk and its arguments in later ones, tied together only by the call's
// index.
std::expected<std::vector<ReplyEvent>, WireFailure> decode_chat_chunk(std::string_view event,
                                                                      PendingToolCalls& pending) {
  std::string joined;
  bool first = true;
  for_each_line(event, [&](std::string_view raw) {
    std::string_view line = kiv::text::trim(raw);
    // Blank lines and lines starting with a colon, which are comments in an event stream, add
    // nothing. A line without a data prefix is kept as it is, so a bare JSON chunk is read too.
    if (line.empty() || line.front() == ':') return;
    if (line.starts_with("data: ")) {
      line = kiv::text::trim_start(line.substr(6));
    } else if (line.starts_with("data:")) {
      line = kiv::text::trim_start(line.substr(5));
    }
    if (!first) joined += '\n';
    first = false;
    joined += line;
  });
  std::string_view payload = joined;
  // Removes a prefix that was doubled: "data: data: {}" has lost one in the loop and loses the
  // other here.
  if (payload.starts_with("data: ")) payload.remove_prefix(6);
  payload = kiv::text::trim(payload);

  std::vector<ReplyEvent> events;
  // The end sentinel produces no event; completion has to come from a finish_reason or from a
  // chunk that carries only usage.
  if (payload.empty() || payload == "[DONE]") return events;
  auto chunk = read_stream_chunk(payload);
  if (!chunk) return std::unexpected(invalid_reply(chunk.error()));
  if (chunk->error)
    return std::unexpected(classify_provider_error(chunk->error->code, chunk->error->message));

  std::optional<ReplyUsage> usage;
  if (chunk->usage) {
    usage = ReplyUsage{chunk->usage->prompt_tokens, chunk->usage->completion_tokens,
                       chunk->usage->total_tokens};
  }
  if (chunk->choices.empty()) {
    // A chunk with usage but no choices still reports its numbers, so a stream can produce
    // Completed twice, first at the finish_reason and then here.
    if (usage) events.push_back(Completed{usage});
    return events;
  }
  StreamChoiceDto& choice = chunk->choices.front();
  StreamDeltaDto& delta = choice.delta;
  if (delta.content && !delta.content->empty())
    events.push_back(TextDelta{std::move(*delta.content)});
  if (delta.reasoning_content && !delta.reasoning_content->empty()) {
    events.push_back(ReasoningDelta{std::move(*delta.reasoning_content)});
  }
  for (StreamToolCallDto& call : delta.tool_calls) {
    // A blank id or name counts as not given, so it cannot replace one that an earlier chunk
    // supplied.
    auto given = [](const std::optional<std::string>& text) {
      return text && !kiv::text::trim(*text).empty();
    };
    bool id_given = given(call.id);
    bool name_given = call.function && given(call.function->name);
    auto it = pending.find(call.index);
    if (it == pending.end()) {
      PendingToolCall created;
      // Without an id the call is named after its index, so index 0 becomes call_0, until a real
      // id arrives before the announcement.
      created.id = id_given ? *call.id : "call_" + std::to_string(call.index);
      created.name = name_given ? *call.function->name : "";
      it = pending.emplace(call.index, std::move(created)).first;
    }
    PendingToolCall& entry = it->second;
    // Id and name may change only until the call is announced, which waits for a name. After that
    // they are fixed, so later argument deltas carry the id that ToolCallStarted gave.
    if (!entry.announced) {
      if (id_given) entry.id = *call.id;
      if (name_given) entry.name = *call.function->name;
      if (!entry.name.empty()) {
        entry.announced = true;
        events.push_back(ToolCallStarted{entry.id, entry.name});
      }
    }
    if (call.function && call.function->arguments && !call.function->arguments->empty()) {
      events.push_back(ToolCallArgumentsDelta{entry.id, std::move(*call.function->arguments)});
    }
  }
  // Comes last, so that text and tool call events of the same chunk precede the completion.
  if (choice.finish_reason) events.push_back(Completed{usage});
  return events;
}

std::expected<ProviderReply, WireFailure> decode_provider_stream(ResponseMode expected_mode,
                                                                 WireProtocol protocol,
                                                                 const WireResponse& response) {
  // The status is tested first, so a rejected request is reported as HttpRejected whatever its
  // mode or body size.
  if (response.status < 200 || response.status > 299) {
    return std::unexpected(
        WireFailure{WireFailureKind::HttpRejected, "provider HTTP request rejected"});
  }
  if (response.response_mode != expected_mode || response.body.size() > kMaxProviderBody) {
    return std::unexpected(invalid_reply("provider response mode or size rejected"));
  }
  if (expected_mode == ResponseMode::json) return decode_json_reply(protocol, response.body);

  ReplyBuilder builder;
  bool marker_seen = false;
  PendingToolCalls pending;
  MessagesStreamState messages_state;
  ItemCallIds item_call_ids;
  for (const std::string& event : split_sse_events(response.body)) {
    // Taken from the raw event, apart from decoding, but it counts only if the event also decodes,
    // since a decoding error returns first.
    bool marked = completion_marker(protocol, event);
    std::vector<ReplyEvent> produced;
    switch (protocol) {
      case WireProtocol::openai_chat: {
        auto events = decode_chat_chunk(event, pending);
        if (!events) return std::unexpected(events.error());
        produced = std::move(*events);
        break;
      }
      case WireProtocol::anthropic_messages: {
        auto [name, data] = messages_name_and_data(event);
        auto decoded = decode_messages_event(name, data, messages_state);
        if (!decoded) return std::unexpected(decoded.error());
        // The outer value tells success from failure and the inner one whether the event produced
        // anything; an event that produces nothing is skipped.
        if (*decoded) produced.push_back(std::move(**decoded));
        break;
      }
      case WireProtocol::openai_responses: {
        auto decoded = decode_responses_event(event, item_call_ids);
        if (!decoded) return std::unexpected(decoded.error());
        if (*decoded) produced.push_back(std::move(**decoded));
        break;
      }
    }
    for (ReplyEvent& e : produced) apply_reply_event(builder, std::move(e));
    if (marked) marker_seen = true;
  }
  // Both signs are needed. A chat finish_reason of "length" gives a Completed event but no marker,
  // so such a stream is refused.
  if (!builder.completed || !marker_seen) {
    return std::unexpected(invalid_reply("stream ended without completion"));
  }
  // Checked only after the last event, because an id or a name may arrive late in the stream.
  for (const ReplyToolCall& call : builder.reply.tool_calls) {
    if (call.id.empty() || call.name.empty())
      return std::unexpected(invalid_reply("incomplete tool call"));
  }
  // The reply is a member of builder, so without the move the return would copy it.
  return std::move(builder.reply);
}

}  // namespace kiv::model
