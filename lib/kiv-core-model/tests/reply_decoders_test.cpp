// JSON replies and single stream events of each protocol.
#include <gtest/gtest.h>

#include "kiv-core-model/claude.h"
#include "kiv-core-model/openai_compatible.h"
#include "kiv-core-model/openai_responses.h"

namespace kiv::model {
namespace {

// Looks only for the two words of a position, not for the numbers, so the reader's wording may
// change around them.
bool positioned(const std::string& message) {
  return message.find(" at line ") != std::string::npos &&
         message.find(" column ") != std::string::npos;
}

// Text parts are joined without a separator, and a part with no type counts while a refusal does
// not: "Hel" and "lo" give "Hello". Reasoning parts are joined by a line feed across items,
// whatever their type, and the empty part adds no line of its own. An unknown item such as
// `web_search_call` is skipped.
TEST(ResponsesObject, TextReasoningToolCallsAndUsage) {
  auto reply = decode_responses_object(R"({"id":"r","status":"completed","output":[
    {"type":"reasoning","summary":[{"type":"summary_text","text":"one"},{"text":""}]},
    {"type":"message","content":[{"type":"output_text","text":"Hel"},{"text":"lo"},{"type":"refusal","text":"no"}]},
    {"type":"reasoning","summary":[{"type":"other","text":"two"}]},
    {"type":"function_call","call_id":"c1","name":"f"},
    {"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},
    {"type":"web_search_call","id":"ws"}],
    "usage":{"input_tokens":10,"output_tokens":5,"total_tokens":99}})");
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->text, "Hello");
  EXPECT_EQ(reply->reasoning, "one\ntwo");
  // Two calls with the same id are both kept, in order, and missing arguments become an empty
  // string.
  EXPECT_EQ(reply->tool_calls, (std::vector<ReplyToolCall>{{"c1", "f", ""}, {"c1", "f", "{}"}}));
  // The total is computed, 10 + 5 = 15; the reported 99 is ignored.
  EXPECT_EQ(reply->usage, (ReplyUsage{10, 5, 15}));

  // Null usage counts as absent, so the result equals a default reply.
  auto empty = decode_responses_object(R"({"output":[],"usage":null})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, ProviderReply{});
}

// Each body breaks one rule: a wrong type, a repeated named member, null arguments (missing ones
// are accepted above), and a negative count.
TEST(ResponsesObject, RefusalsNameThePosition) {
  for (const char* body : {R"({"output":"x"})", R"({"output":[],"output":[]})",
                           R"({"output":[{"type":"function_call","arguments":null}]})",
                           R"({"usage":{"input_tokens":-1}})"}) {
    auto reply = decode_responses_object(body);
    ASSERT_FALSE(reply.has_value()) << body;
    EXPECT_EQ(reply.error().kind, WireFailureKind::InvalidReply);
    EXPECT_TRUE(positioned(reply.error().message)) << reply.error().message;
  }
}

// Text blocks are joined, but a later thinking block replaces an earlier one, so only "second"
// remains.
TEST(MessagesResponse, BlocksAndUsage) {
  auto reply =
      decode_messages_response(R"({"id":"m","type":"message","stop_reason":"tool_use","content":[
    {"type":"thinking","thinking":"first","signature":"s"},{"type":"text","text":"Hel"},
    {"type":"thinking","thinking":"second"},{"type":"text","text":"lo"},
    {"type":"tool_use","id":"t1","name":"f","input":{"b":1,"a":[true, null]}}],
    "usage":{"input_tokens":10}})");
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->text, "Hello");
  EXPECT_EQ(reply->reasoning, "second");
  // The input object is written back as compact text with sorted keys, so `b` before `a` on the
  // wire comes out as `a` before `b`.
  EXPECT_EQ(reply->tool_calls,
            (std::vector<ReplyToolCall>{{"t1", "f", R"({"a":[true,null],"b":1})"}}));
  // A missing output count is taken as 0, which makes the total 10 + 0 = 10.
  EXPECT_EQ(reply->usage, (ReplyUsage{10, 0, 10}));

  // Null content reads as no blocks. Usage and reasoning stay unset rather than zero or empty, so
  // a caller can tell "not sent" from "sent empty".
  auto bare = decode_messages_response(R"({"id":"m","type":"message","content":null})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->usage.has_value());
  EXPECT_FALSE(bare->reasoning.has_value());
}

// An unknown block type is refused here, unlike an unknown output item of a Responses reply, which
// is skipped. A tool call without `input` is refused as well; it is not given an empty object.
TEST(MessagesResponse, Refusals) {
  struct Case {
    const char* body;
    const char* contains;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"type":"message"})", "missing field `id`"},
           {R"({"id":"m","type":"message","content":[{"text":"x"}]})", "missing field `type`"},
           {R"({"id":"m","type":"message","content":[{"type":"image"}]})",
            "unknown variant `image`, expected one of `text`, `thinking`, `tool_use`"},
           {R"({"id":"m","type":"message","content":[{"type":"tool_use","id":"t","name":"f"}]})",
            "missing field `input`"},
           {R"({"id":"m","id":"n","type":"message"})", "duplicate field `id`"},
       }) {
    auto reply = decode_messages_response(c.body);
    ASSERT_FALSE(reply.has_value()) << c.body;
    EXPECT_EQ(reply.error().kind, WireFailureKind::InvalidReply);
    // Only a fragment is compared, which leaves the rest of the reader's message free to change.
    EXPECT_NE(reply.error().message.find(c.contains), std::string::npos) << reply.error().message;
  }
}

// The second choice never reaches the reply. Null content becomes empty text, and an empty
// `reasoning_content` stays present as an empty string.
TEST(ChatCompletion, FirstChoiceOnly) {
  auto reply = decode_chat_completion(R"({"id":"x","model":"m","choices":[
    {"index":0,"finish_reason":"tool_calls","message":{"content":null,"reasoning_content":"",
      "tool_calls":[{"id":"c1","function":{"name":"f","arguments":"{\"a\":1}"}}]}},
    {"index":1,"message":{"content":"ignored"}}],
    "usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})");
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->text, "");
  EXPECT_EQ(reply->reasoning, "");
  // Arguments arrive as a JSON string and are passed on as its unescaped text.
  EXPECT_EQ(reply->tool_calls, (std::vector<ReplyToolCall>{{"c1", "f", R"({"a":1})"}}));
  EXPECT_EQ(reply->usage, (ReplyUsage{3, 4, 7}));

  // Null `tool_calls` and null `usage` count as absent, and reasoning that was not sent stays
  // unset, in contrast to the empty string above.
  auto plain = decode_chat_completion(
      R"({"choices":[{"message":{"content":"hi","tool_calls":null}}],"usage":null})");
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  EXPECT_EQ(plain->text, "hi");
  EXPECT_FALSE(plain->reasoning.has_value());
  EXPECT_FALSE(plain->usage.has_value());
}

// Null, missing and empty `choices` share one message. A null message in the first choice is an
// error even when the second choice has one, so there is no falling back to a later choice. A tool
// call may omit `type`, as in the test above, but may not send it as null. Usage without
// `total_tokens` is refused here, while the Responses decoder computes the total itself.
TEST(ChatCompletion, Refusals) {
  struct Case {
    const char* body;
    const char* message;  // nullptr: any reader text with a position
  };
  for (
      const Case& c : std::vector<Case>{
          {R"({"choices":null})", "no choices in response"},
          {R"({})", "no choices in response"},
          {R"({"choices":[]})", "no choices in response"},
          {R"({"choices":[{"message":null},{"message":{"content":"x"}}]})", "no message in choice"},
          {R"({"choices":[{"message":{"tool_calls":[{"id":"c","type":null,"function":{"name":"f","arguments":"{}"}}]}}]})",
           nullptr},
          {R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"f","arguments":"{}"}}]}}]})",
           nullptr},
          {R"({"choices":[{"message":{"tool_calls":[{"id":"c"}]}}]})", nullptr},
          {R"({"choices":[{"message":{"tool_calls":[{"id":"c","function":{"name":"f"}}]}}]})",
           nullptr},
          {R"({"choices":[{"message":{"tool_calls":[{"id":"c","function":{"name":"f","arguments":{}}}]}}]})",
           nullptr},
          {R"({"choices":[{"message":{"content":[{"type":"text","text":"x"}]}}]})", nullptr},
          {R"({"choices":[{"message":{}}],"usage":{"prompt_tokens":1,"completion_tokens":1}})",
           nullptr},
      }) {
    auto reply = decode_chat_completion(c.body);
    ASSERT_FALSE(reply.has_value()) << c.body;
    EXPECT_EQ(reply.error().kind, WireFailureKind::InvalidReply);
    if (c.message != nullptr) {
      EXPECT_EQ(reply.error().message, c.message);
    } else {
      EXPECT_TRUE(positioned(reply.error().message)) << c.body << " -> " << reply.error().message;
    }
  }
}

// Null `tool_calls` reads as an empty list and a choice without `delta` gets a default one, but a
// null `delta` is refused. So null and missing are not interchangeable in this record.
TEST(StreamChunkRecord, NullsAndDefaults) {
  auto chunk = read_stream_chunk(R"({"choices":[{"delta":{"tool_calls":null}},{}]})");
  ASSERT_TRUE(chunk.has_value()) << chunk.error();
  EXPECT_EQ(chunk->choices.size(), 2u);
  EXPECT_TRUE(chunk->choices[0].delta.tool_calls.empty());
  EXPECT_FALSE(read_stream_chunk(R"({"choices":[{"delta":null}]})").has_value());
  EXPECT_FALSE(
      read_stream_chunk(R"({"choices":[{"delta":{"tool_calls":[{"id":"c"}]}}]})").has_value());
  // An error object without `choices` does not pass as an empty chunk; a caller has to handle such
  // a payload separately.
  EXPECT_FALSE(read_stream_chunk(R"({"error":{"code":429,"message":"slow"}})").has_value());
}

using Decoded = std::expected<std::optional<ReplyEvent>, WireFailure>;

Decoded responses_event(const std::string& text, ItemCallIds& ids) {
  return decode_responses_event(text, ids);
}

// Only the first data line gives an event: "hi" is returned and "second" is dropped. A payload
// without the `data:` prefix is also read, a trailing carriage return is tolerated, and event
// types are matched case-sensitively. An empty, null or missing delta gives success with no event,
// which callers must not take for the end of the stream. Empty usage gives zero counts, while
// missing usage leaves `Completed` without any.
TEST(ResponsesEvents, LinesAndPayloads) {
  ItemCallIds ids;
  const std::string delta = R"({"type":"response.output_text.delta","delta":"hi"})";
  struct Case {
    std::string text;
    std::optional<ReplyEvent> event;
  };
  for (
      const Case& c : std::vector<Case>{
          {"data: [DONE]", std::nullopt},
          {"data:[DONE]", std::nullopt},
          {"event: response.output_text.delta\n: comment", std::nullopt},
          {"", std::nullopt},
          {"id: 7\nretry: 100\ndata: " + delta, TextDelta{"hi"}},
          {delta, TextDelta{"hi"}},
          {"data:" + delta + "\r", TextDelta{"hi"}},
          {"data: " + delta +
               "\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"second\"}",
           TextDelta{"hi"}},
          {R"(data: {"type":"response.output_text.delta","delta":""})", std::nullopt},
          {R"(data: {"type":"response.output_text.delta","delta":null})", std::nullopt},
          {R"(data: {"type":"response.output_text.delta"})", std::nullopt},
          {R"(data: {"type":"Response.Output_Text.Delta","delta":"x"})", std::nullopt},
          {R"(data: {"type":"response.reasoning_text.delta","delta":"r"})", ReasoningDelta{"r"}},
          {R"(data: {"type":"response.reasoning_summary_text.delta","delta":"s"})",
           ReasoningDelta{"s"}},
          {R"(data: {"type":"response.completed"})", Completed{}},
          {R"(data: {"type":"response.completed","response":{"status":"completed"}})", Completed{}},
          {R"(data: {"type":"response.completed","response":{"usage":{"input_tokens":10,"output_tokens":5,"total_tokens":99}}})",
           Completed{ReplyUsage{10, 5, 15}}},
          {R"(data: {"type":"response.completed","response":{"usage":{}}})",
           Completed{ReplyUsage{0, 0, 0}}},
          {R"(data: {"type":"response.output_item.done","item":{"type":"function_call","id":"fc_9","name":"f"}})",
           ToolCall{"fc_9", "f", ""}},
          {R"(data: {"type":"response.output_item.done","item":{"type":"function_call","id":"fc_9","name":""}})",
           std::nullopt},
          {R"(data: {"type":"response.output_item.done","item":{"type":"message","id":"m","name":"f"}})",
           std::nullopt},
      }) {
    // Success has two layers: the outer value says the text was readable, the inner optional
    // whether it produced an event.
    auto decoded = responses_event(c.text, ids);
    ASSERT_TRUE(decoded.has_value()) << c.text << " -> " << decoded.error().message;
    EXPECT_EQ(*decoded, c.event) << c.text;
  }
}

// The added event is what fills the map, so it has to be decoded before deltas that name only the
// item. Here `fc_1` is stored as `call_1`, and the later delta for `fc_1` comes out under
// `call_1`.
TEST(ResponsesEvents, ItemIdsMapToCallIds) {
  ItemCallIds ids;
  const std::string added =
      R"(data: {"type":"response.output_item.added","item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":"search"}})";
  EXPECT_EQ(*responses_event(added, ids), ReplyEvent(ToolCallStarted{"call_1", "search"}));
  EXPECT_EQ(ids.at("fc_1"), "call_1");
  const std::string by_item =
      R"(data: {"type":"response.function_call_arguments.delta","item_id":"fc_1","delta":"{}"})";
  EXPECT_EQ(*responses_event(by_item, ids), ReplyEvent(ToolCallArgumentsDelta{"call_1", "{}"}));

  // An empty name suppresses the start event, yet the id pair is still recorded, so the map can
  // change on a call that returns no event.
  ItemCallIds nameless;
  EXPECT_EQ(
      *responses_event(
          R"(data: {"type":"response.output_item.added","item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":""}})",
          nameless),
      std::nullopt);
  EXPECT_EQ(nameless.at("fc_1"), "call_1");

  // With no `call_id`, nothing is recorded. A delta with `item_id` "c" then finds no entry and is
  // dropped rather than falling back to the item id, whereas the same id sent as `call_id` needs
  // no lookup.
  ItemCallIds same;
  EXPECT_TRUE(
      responses_event(
          R"(data: {"type":"response.output_item.added","item":{"type":"function_call","id":"c","name":"f"}})",
          same)
          ->has_value());
  EXPECT_TRUE(same.empty());
  EXPECT_EQ(
      *responses_event(
          R"(data: {"type":"response.function_call_arguments.delta","item_id":"c","delta":"x"})",
          same),
      std::nullopt);
  EXPECT_EQ(
      *responses_event(
          R"(data: {"type":"response.function_call_arguments.delta","call_id":"c","delta":"x"})",
          same),
      ReplyEvent(ToolCallArgumentsDelta{"c", "x"}));
  // With neither id there is no call to attach the text to, so it is dropped without an error.
  EXPECT_EQ(*responses_event(
                R"(data: {"type":"response.function_call_arguments.delta","delta":"x"})", same),
            std::nullopt);
}

// Only one space after `data:` is removed, so with two spaces the end marker no longer matches and
// is read as JSON, which fails. A repeated `delta` is refused even under an unknown type. Fallback
// texts stand in for a missing reason or message, but an empty reason is kept: "response
// incomplete: " ends after the space. An `error` event gives a provider error, while failed and
// incomplete responses count as invalid replies; its message is taken from the nested `error`
// object, not from the top level.
TEST(ResponsesEvents, Failures) {
  struct Case {
    std::string text;
    WireFailureKind kind;
    std::string message;  // empty: a reader text with a position
  };
  const auto invalid = WireFailureKind::InvalidReply;
  for (
      const Case& c : std::vector<Case>{
          {"data:  [DONE]", invalid, ""},
          {"stray words", invalid, ""},
          {R"(data: {"delta":"x"})", invalid, ""},
          {R"(data: {"type":"x","delta":"a","delta":"b"})", invalid, ""},
          {R"(data: {"type":"response.completed","response":{"usage":{"input_tokens":-1}}})",
           invalid, ""},
          {R"(data: {"type":"x"} {"type":"y"})", invalid, ""},
          {R"(data: {"type":"response.output_item.added","item":{"type":"function_call","call_id":null}})",
           invalid, ""},
          {R"(data: {"type":"response.incomplete","response":{"incomplete_details":{"reason":"max_output_tokens"}}})",
           invalid, "response incomplete: max_output_tokens"},
          {R"(data: {"type":"response.incomplete"})", invalid, "response incomplete: unknown"},
          {R"(data: {"type":"response.incomplete","response":{"incomplete_details":{"reason":""}}})",
           invalid, "response incomplete: "},
          {R"(data: {"type":"response.failed","response":{"error":{"message":"boom"}}})", invalid,
           "response failed: boom"},
          {R"(data: {"type":"response.failed","response":{}})", invalid,
           "response failed: responses stream failed"},
          {R"(data: {"type":"error","error":{"message":"quota"}})", WireFailureKind::ProviderError,
           "quota"},
          {R"(data: {"type":"error","message":"top level"})", WireFailureKind::ProviderError,
           "responses stream error"},
      }) {
    // A new map for each row keeps ids recorded by one case out of the next.
    ItemCallIds ids;
    auto decoded = responses_event(c.text, ids);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error().kind, c.kind) << c.text;
    // An empty expected message asks for a position only together with the invalid kind; for
    // another kind it would be compared as written.
    if (c.message.empty() && c.kind == invalid) {
      EXPECT_TRUE(positioned(decoded.error().message))
          << c.text << " -> " << decoded.error().message;
    } else {
      EXPECT_EQ(decoded.error().message, c.message);
    }
  }
  // A null call id on the envelope itself only counts as absent.
  ItemCallIds ids;
  // The same null inside `item` is refused in the table above, so the two records treat this
  // member differently.
  EXPECT_TRUE(responses_event(
                  R"(data: {"type":"response.function_call_arguments.delta","call_id":null})", ids)
                  .has_value());
}

// One state runs through the whole test, so the order of the calls matters: each expectation
// depends on the blocks and counts seen before it.
TEST(MessagesEvents, ToolIdsUsageAndBlocks) {
  MessagesStreamState state;
  // A failed decode is recorded and then becomes "no event", so the test carries on; a comparison
  // with `std::nullopt` alone would not show the failure.
  auto event = [&](std::string_view name, std::string_view data) {
    auto decoded = decode_messages_event(name, data, state);
    EXPECT_TRUE(decoded.has_value()) << data << " -> " << decoded.error().message;
    return decoded.value_or(std::nullopt);
  };
  // No block has started at index 2 yet, so the id is made from the index, "toolu_2". After the
  // start event below, the same index gives the real id, "t9".
  EXPECT_EQ(event("content_block_delta",
                  R"({"index":2,"delta":{"type":"input_json_delta","partial_json":"{"}})"),
            ReplyEvent(ToolCallArgumentsDelta{"toolu_2", "{"}));
  EXPECT_EQ(event("content_block_start",
                  R"({"index":2,"content_block":{"type":"tool_use","id":"t9","name":"f"}})"),
            ReplyEvent(ToolCallStarted{"t9", "f"}));
  EXPECT_EQ(event("content_block_delta",
                  R"({"index":2,"delta":{"type":"input_json_delta","partial_json":"}"}})"),
            ReplyEvent(ToolCallArgumentsDelta{"t9", "}"}));
  EXPECT_EQ(
      event("content_block_start", R"({"index":0,"content_block":{"type":"text","text":""}})"),
      std::nullopt);
  // A missing name becomes an empty string and the start event is still sent, unlike in the
  // Responses decoder, which drops a call with an empty name.
  EXPECT_EQ(
      event("content_block_start", R"({"index":1,"content_block":{"type":"tool_use","id":"t1"}})"),
      ReplyEvent(ToolCallStarted{"t1", ""}));
  EXPECT_EQ(event("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"a"}})"),
            ReplyEvent(TextDelta{"a"}));
  // A missing text still produces an event with an empty delta; the Responses decoder would return
  // none.
  EXPECT_EQ(event("content_block_delta", R"({"index":0,"delta":{"type":"thinking_delta"}})"),
            ReplyEvent(ReasoningDelta{""}));
  EXPECT_EQ(event("content_block_delta",
                  R"({"index":0,"delta":{"type":"signature_delta","signature":"s"}})"),
            std::nullopt);
  // The event name alone decides: the payload claims to be a text delta, but under `ping` it is
  // ignored.
  EXPECT_EQ(
      event("ping", R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"x"}})"),
      std::nullopt);
  // Data that is not JSON is no error under an empty name or under `message_start`, though it is
  // for the names tested in the failures below.
  EXPECT_EQ(event("", "not json"), std::nullopt);
  EXPECT_EQ(event("message_start", "not json"), std::nullopt);

  // No input count has been seen yet, so it is taken as 0 and the total is 0 + 7 = 7.
  EXPECT_EQ(
      event("message_delta", R"({"delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":7}})"),
      ReplyEvent(Completed{ReplyUsage{0, 7, 7}}));
  EXPECT_EQ(event("message_start", R"({"message":{"usage":{"input_tokens":25}}})"), std::nullopt);
  EXPECT_EQ(state.input_token_count, 25u);
  // The input count remembered from `message_start` is added now: 25 + 7 = 32. It stays in the
  // state, so the next event, which has no usage, still reports 25 + 0 = 25.
  EXPECT_EQ(event("message_delta", R"({"usage":{"output_tokens":7}})"),
            ReplyEvent(Completed{ReplyUsage{25, 7, 32}}));
  EXPECT_EQ(event("message_delta", R"({})"), ReplyEvent(Completed{ReplyUsage{25, 0, 25}}));

  // With no remembered count and no usage in the event, `Completed` carries no usage at all
  // instead of zeros.
  MessagesStreamState fresh;
  EXPECT_EQ(*decode_messages_event("message_delta", "{}", fresh), ReplyEvent(Completed{}));
}

// A context length failure needs both the `invalid_request_error` type and a message that speaks
// of the context: the overloaded error stays a provider error although it mentions the context
// window, and so does "bad field" with the right type. The type and message may also sit at the
// top level. "unknown error" replaces a missing message, but an empty one is kept.
TEST(MessagesEvents, Errors) {
  struct Case {
    const char* name;
    const char* data;
    WireFailureKind kind;
    const char* message;  // nullptr: a reader text
  };
  const auto provider = WireFailureKind::ProviderError;
  const auto context = WireFailureKind::ContextLength;
  // The last row differs from an empty object: `{}` completes the message in the test above, while
  // empty data is refused.
  for (
      const Case& c : std::vector<Case>{
          {"error",
           R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
           provider, "Overloaded"},
          {"error",
           R"({"type":"error","error":{"type":"overloaded_error","message":"over the context window"}})",
           provider, "over the context window"},
          {"error",
           R"({"error":{"type":"invalid_request_error","message":"exceeds the maximum context length"}})",
           context, "exceeds the maximum context length"},
          {"error", R"({"error":{"type":"invalid_request_error","message":"bad field"}})", provider,
           "bad field"},
          {"error", R"({"type":"invalid_request_error","message":"context window full"})", context,
           "context window full"},
          {"error", R"({"error":{"type":"api_error"}})", provider, "unknown error"},
          {"error", R"({"error":"text"})", provider, "unknown error"},
          {"error", R"({"error":{"message":""}})", provider, ""},
          {"error", "not json", WireFailureKind::InvalidReply, nullptr},
          {"content_block_delta", "not json", WireFailureKind::InvalidReply, nullptr},
          {"content_block_start", R"({"index":-1})", WireFailureKind::InvalidReply, nullptr},
          {"message_delta", R"({"usage":{"output_tokens":"7"}})", WireFailureKind::InvalidReply,
           nullptr},
          {"message_delta", "", WireFailureKind::InvalidReply, nullptr},
      }) {
    // A fresh state per row, so no input count or tool id from an earlier row can affect the
    // result.
    MessagesStreamState state;
    auto decoded = decode_messages_event(c.name, c.data, state);
    ASSERT_FALSE(decoded.has_value()) << c.data;
    EXPECT_EQ(decoded.error().kind, c.kind) << c.data;
    // Rows without a message check the kind alone; no position is asked of the reader's text here.
    if (c.message != nullptr) {
      EXPECT_EQ(decoded.error().message, c.message);
    }
  }
}

}  // namespace
}  // namespace kiv::model
