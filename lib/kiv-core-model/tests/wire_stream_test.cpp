// Whole provider answers through decode_provider_stream: checks, JSON mode,
// event-stream framing, completion and accumulation, per protocol.
#include "kiv-core-model/wire_stream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kiv::model {
namespace {

constexpr auto kChat = WireProtocol::openai_chat;
constexpr auto kResponses = WireProtocol::openai_responses;
constexpr auto kMessages = WireProtocol::anthropic_messages;

// A file that cannot be opened gives an empty string, not an error, so callers should check for
// that. KIV_SOURCE_DIR has to be defined by the build. Binary mode keeps the line feeds that
// with_line_ends later replaces.
std::string transcript(WireProtocol protocol, const std::string& name) {
  auto path = std::filesystem::path(KIV_SOURCE_DIR) / "lib/kiv-core-model/tests/transcripts" /
              std::string(wire_protocol_name(protocol)) / name;
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Expects text with plain line feeds. A carriage return already present would be copied and add to
// the new ending.
std::string with_line_ends(const std::string& lf, const std::string& ending) {
  std::string out;
  for (char c : lf) {
    if (c == '\n') {
      out += ending;
    } else {
      out += c;
    }
  }
  return out;
}

// Passes the same mode as request and as response, so failures seen through this helper do not
// come from a mode mismatch.
std::expected<ProviderReply, WireFailure> sse(WireProtocol protocol, std::string body,
                                              std::uint16_t status = 200) {
  return decode_provider_stream(ResponseMode::sse, protocol,
                                {status, ResponseMode::sse, std::move(body)});
}

std::expected<ProviderReply, WireFailure> json_reply(WireProtocol protocol, std::string body) {
  return decode_provider_stream(ResponseMode::json, protocol,
                                {200, ResponseMode::json, std::move(body)});
}

// Both failures are compared whole, so kind and text must match.
const WireFailure kNoCompletion = invalid_reply("stream ended without completion");
const WireFailure kIncompleteToolCall = invalid_reply("incomplete tool call");

// The accepted statuses are 200 to 299: 199 and 300 sit just outside and both ends are tried
// below. The body is a good transcript throughout, so the status alone decides.
TEST(ProviderStream, StatusModeAndSize) {
  const std::string chat = transcript(kChat, "text.sse");
  for (std::uint16_t status : {199, 300, 0, 500}) {
    EXPECT_EQ(sse(kChat, chat, status).error(),
              (WireFailure{WireFailureKind::HttpRejected, "provider HTTP request rejected"}));
  }
  EXPECT_TRUE(sse(kChat, chat, 200).has_value());
  EXPECT_TRUE(sse(kChat, chat, 299).has_value());

  // A mode mismatch and an oversized body share this one failure text, so it does not tell which
  // of the two happened. The mismatch is refused in both directions.
  const auto refused = invalid_reply("provider response mode or size rejected");
  EXPECT_EQ(
      decode_provider_stream(ResponseMode::sse, kChat, {200, ResponseMode::json, chat}).error(),
      refused);
  EXPECT_EQ(
      decode_provider_stream(ResponseMode::json, kChat, {200, ResponseMode::sse, "{}"}).error(),
      refused);

  // Pad with a comment line up to exactly the limit.
  std::string padded = chat + ":";
  // The subtraction leaves room for the line feed: with 10 bytes so far and a limit of 100, 89
  // fillers and one line feed make exactly 100. The transcript must be shorter than the limit, or
  // the unsigned result would wrap.
  padded += std::string(kMaxProviderBody - padded.size() - 1, 'x') + "\n";
  ASSERT_EQ(padded.size(), kMaxProviderBody);
  EXPECT_TRUE(sse(kChat, padded).has_value());
  // One byte over the limit is refused, although that byte is just another blank line.
  EXPECT_EQ(sse(kChat, padded + "\n").error(), refused);
}

// Each transcript is decoded in four forms: with LF, with CRLF, with a doubled carriage return
// before LF, and with its final line feeds cut off. The last form shows that an event at the end
// of the body counts even without a closing blank line.
TEST(ProviderStream, TranscriptsDecodeAlikeWhateverTheLineEnds) {
  struct Case {
    WireProtocol protocol;
    const char* file;
    ProviderReply expected;
  };
  // Tool arguments are compared as raw text, so the space after a colon in some of them has to
  // survive. The total in the usage is prompt plus completion in each row, such as 472 + 89 = 561.
  const std::vector<Case> cases = {
      {kChat, "text.sse", {"Hello, world! 你好", {}, std::nullopt, ReplyUsage{19, 6, 25}}},
      {kChat,
       "tool_calls.sse",
       {"",
        {{"call_Ab12", "search_mail", R"({"query": "invoice", "limit": 5})"},
         {"call_Cd34", "read_message", R"({"id": "m-7"})"}},
        std::nullopt,
        ReplyUsage{120, 41, 161}}},
      {kResponses, "text.sse", {"Hello there", {}, std::nullopt, ReplyUsage{37, 11, 48}}},
      {kResponses,
       "tool_calls.sse",
       {"",
        {{"call_Zx9", "search_mail", R"({"query":"invoice"})"}},
        "Looking up the invoice.",
        ReplyUsage{80, 22, 102}}},
      {kMessages, "text.sse", {"Hello, 世界!", {}, std::nullopt, ReplyUsage{25, 15, 40}}},
      {kMessages,
       "tool_use.sse",
       {"Let me search.",
        {{"toolu_01T", "search_mail", R"({"query": "invoice", "limit": 5})"}},
        "The user wants mail.",
        ReplyUsage{472, 89, 561}}},
  };
  for (const Case& c : cases) {
    const std::string lf = transcript(c.protocol, c.file);
    // Catches a transcript that could not be read, which would otherwise show up as a confusing
    // decode failure.
    ASSERT_FALSE(lf.empty()) << c.file;
    std::string trimmed = lf;
    while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
    for (const std::string& body :
         {lf, with_line_ends(lf, "\r\n"), with_line_ends(lf, "\r\r\n"), trimmed}) {
      auto reply = sse(c.protocol, body);
      // GoogleTest evaluates the streamed message after a failed check and not otherwise, so
      // error() is not called on a good reply.
      ASSERT_TRUE(reply.has_value()) << c.file << ": " << reply.error().message;
      EXPECT_EQ(*reply, c.expected) << c.file;
    }
    // Lines cut at CR alone are not lines here: the body is one line.
    EXPECT_FALSE(sse(c.protocol, with_line_ends(lf, "\r")).has_value()) << c.file;
  }
}

TEST(ProviderStream, SplitsEventsAtBlankLines) {
  // The input has three blank lines after "a", and they yield no empty events. The carriage
  // returns after "c" are dropped, the lines of one event are joined by LF, and "d" counts without
  // a line end.
  EXPECT_EQ(split_sse_events("a\r\n\r\n\n\nb\nc\r\r\n\nd"),
            (std::vector<std::string>{"a", "b\nc", "d"}));
  EXPECT_EQ(split_sse_events(""), std::vector<std::string>{});
  EXPECT_EQ(split_sse_events("\n\n"), std::vector<std::string>{});
  // Splitting does not interpret the lines: leading blanks and comment lines stay in the event for
  // the later steps.
  EXPECT_EQ(split_sse_events("  data: x\n: c\n"), (std::vector<std::string>{"  data: x\n: c"}));
  // The byte ff is not valid UTF-8 and is replaced by U+FFFD, whose three bytes are EF BF BD.
  EXPECT_EQ(split_sse_events("bad \xff byte"), (std::vector<std::string>{"bad \xEF\xBF\xBD byte"}));
}

// The argument is the inside of a JSON object, without braces, and must not be empty because a
// comma precedes it. The result is a full event with its closing blank line, so chunks can simply
// be concatenated.
std::string chat_chunk(const std::string& choice_or_rest) {
  return "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\"," + choice_or_rest + "}\n\n";
}

// A finish reason is what completes a chat stream. Received text, a [DONE] marker or the end of
// the body is not enough, and "length" does not count because the answer was cut short.
TEST(ProviderStream, ChatCompletionRules) {
  const std::string hello = chat_chunk(R"("choices":[{"index":0,"delta":{"content":"hi"}}])");
  const std::string stop =
      chat_chunk(R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}])");
  const std::string usage = chat_chunk(
      R"("choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})");

  EXPECT_EQ(sse(kChat, hello + stop)->text, "hi");  // no [DONE] needed
  // The usage arrives in a chunk of its own after the finish reason, with no choices, so decoding
  // must not stop at the finish.
  EXPECT_EQ(sse(kChat, hello + stop + usage)->usage, (ReplyUsage{1, 2, 3}));
  EXPECT_EQ(sse(kChat, hello + "data: [DONE]\n\n").error(), kNoCompletion);
  EXPECT_EQ(sse(kChat, hello + chat_chunk(R"("choices":[{"delta":{},"finish_reason":"length"}])"))
                .error(),
            kNoCompletion);
  EXPECT_EQ(sse(kChat, hello).error(), kNoCompletion);
  EXPECT_EQ(sse(kChat, "").error(), kNoCompletion);

  // Usage on a chunk without a finish reason is not taken.
  auto early = sse(
      kChat,
      chat_chunk(
          R"("choices":[{"delta":{"content":"a"}}],"usage":{"prompt_tokens":9,"completion_tokens":9,"total_tokens":18})") +
          stop);
  ASSERT_TRUE(early.has_value());
  // The later chunk with the finish reason carries no usage, so the reply has none at all rather
  // than the early numbers.
  EXPECT_FALSE(early->usage.has_value());

  // Comment-only events yield nothing; other lines join the payload and break it.
  EXPECT_EQ(sse(kChat, ": one\n: two\n\n" + hello + stop)->text, "hi");
  auto named = sse(kChat, "event: chunk\n" + hello + stop);
  ASSERT_FALSE(named.has_value());
  EXPECT_EQ(named.error().kind, WireFailureKind::InvalidReply);
  // The position comes from the JSON error, which shows that the event line reached the parser as
  // part of the payload.
  EXPECT_NE(named.error().message.find(" at line "), std::string::npos) << named.error().message;
  EXPECT_EQ(sse(kChat, "id: 1\nretry: 10\n" + hello + stop).has_value(), false);
  EXPECT_EQ(sse(kChat, "data:" + hello.substr(5) + stop)->text, "hi");
}

// Fragments belong together by index, not by id, since the id and the name may be missing from any
// one of them.
TEST(ProviderStream, ChatToolCallFragments) {
  const std::string finish = chat_chunk(R"("choices":[{"delta":{},"finish_reason":"tool_calls"}])");
  // Wraps one tool call fragment in a chunk that has no finish reason, so the finish event has to
  // follow separately.
  auto call = [](const std::string& fragment) {
    return chat_chunk(R"("choices":[{"delta":{"tool_calls":[)" + fragment + "]}}]");
  };
  auto joined = sse(
      kChat, call(R"({"index":0,"id":"c1","function":{"name":"f","arguments":""}})") +
                 call(R"({"index":0,"function":{"arguments":"{\"a\""}})") +
                 call(R"({"index":0,"id":"ignored","function":{"name":"g","arguments":":1}"}})") +
                 finish);
  ASSERT_TRUE(joined.has_value()) << joined.error().message;
  // The arguments are concatenated in order of arrival: an empty string, then {"a", then :1}. The
  // id and name that came first stay, so "ignored" and "g" have no effect.
  EXPECT_EQ(joined->tool_calls, (std::vector<ReplyToolCall>{{"c1", "f", R"({"a":1})"}}));

  // An id made of blanks counts as missing, and index 3 then gives "call_3". The name may come
  // after the arguments, as long as it arrives before the end.
  auto substitute = sse(kChat, call(R"({"index":3,"id":"  ","function":{"arguments":"{}"}})") +
                                   call(R"({"index":3,"function":{"name":"f"}})") + finish);
  ASSERT_TRUE(substitute.has_value()) << substitute.error().message;
  EXPECT_EQ(substitute->tool_calls, (std::vector<ReplyToolCall>{{"call_3", "f", "{}"}}));

  // An id that arrives later renames the call, but earlier arguments stay
  // under the substitute id, which then has no name.
  EXPECT_EQ(sse(kChat, call(R"({"index":0,"function":{"arguments":"{}"}})") +
                           call(R"({"index":0,"id":"late","function":{"name":"f"}})") + finish)
                .error(),
            kIncompleteToolCall);
  // An id and complete arguments are not enough: a call that never got a name fails the whole
  // reply.
  EXPECT_EQ(
      sse(kChat, call(R"({"index":0,"id":"c","function":{"arguments":"{}"}})") + finish).error(),
      kIncompleteToolCall);
}

// An error member wins over the text and the finish reason in the same chunk. The failure is
// ContextLength when the code says so or when the message speaks of a maximum context length; the
// words "Context Window" alone leave it a ProviderError. An error without a message gets a fixed
// text.
TEST(ProviderStream, ChatStreamErrors) {
  struct Case {
    const char* error;
    WireFailure failure;
  };
  // The temporary vector is the range itself, so it lives until the loop ends.
  for (const Case& c : std::vector<Case>{
           {R"({"code":"context_length_exceeded","message":"too long"})",
            {WireFailureKind::ContextLength, "too long"}},
           {R"({"message":"This model's maximum context length is 8192 tokens"})",
            {WireFailureKind::ContextLength, "This model's maximum context length is 8192 tokens"}},
           {R"({"code":"server_error"})", {WireFailureKind::ProviderError, "unknown stream error"}},
           {R"({"message":"Context Window"})", {WireFailureKind::ProviderError, "Context Window"}},
       }) {
    auto reply = sse(
        kChat,
        chat_chunk(std::string(
                       R"("choices":[{"delta":{"content":"x"},"finish_reason":"stop"}],"error":)") +
                   c.error));
    ASSERT_FALSE(reply.has_value()) << c.error;
    EXPECT_EQ(reply.error(), c.failure);
  }
}

// The data must stay on one line, because it gets just one data prefix.
std::string event(const std::string& name, const std::string& data) {
  return "event: " + name + "\ndata: " + data + "\n\n";
}

TEST(ProviderStream, MessagesCompletionAndToolIds) {
  // This payload has no type at its top level, so the event line is what tells the decoder how to
  // read it. In a chat stream such a line would break the payload.
  const std::string text =
      event("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"x"}})");
  const std::string end =
      event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})");
  EXPECT_EQ(sse(kMessages, text + end)->text, "x");
  // Running into the token limit is not a completion, just like "length" in a chat stream,
  // although text was received.
  EXPECT_EQ(sse(kMessages,
                text + event("message_delta",
                             R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})"))
                .error(),
            kNoCompletion);
  EXPECT_EQ(sse(kMessages, text).error(), kNoCompletion);

  // A "data:" line without a blank is no data for the event rule, yet its
  // payload still carries the completion sign.
  auto marker_only =
      sse(kMessages, text + "event: ping\ndata:" +
                         R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})" + "\n\n" +
                         event("message_delta", "{}"));
  // The closing message_delta has no stop reason in its payload, so the completion sign must have
  // come from the ping event before it.
  ASSERT_TRUE(marker_only.has_value()) << marker_only.error().message;

  // Arguments for a block whose start carried no id go to "toolu_<index>",
  // while the start announced a call with an empty id.
  EXPECT_EQ(
      sse(kMessages,
          event("content_block_start",
                R"({"index":1,"content_block":{"type":"tool_use","name":"f"}})") +
              event("content_block_delta",
                    R"({"index":1,"delta":{"type":"input_json_delta","partial_json":"{}"}})") +
              end)
          .error(),
      kIncompleteToolCall);

  // The error ends in a failure even though text came before it and a valid completion follows.
  // The provider's message is passed on, but its type is not.
  auto error = sse(
      kMessages,
      text +
          event("error",
                R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})") +
          end);
  EXPECT_EQ(error.error(), (WireFailure{WireFailureKind::ProviderError, "Overloaded"}));
}

TEST(ProviderStream, ResponsesCompletion) {
  // The line feeds stand in a separate literal because a raw string would keep the backslashes as
  // text.
  const std::string delta = R"(data: {"type":"response.output_text.delta","delta":"x"})"
                            "\n\n";
  const std::string done =
      R"(data: {"type":"response.completed","response":{"status":"completed"}})"
      "\n\n";
  // Completion needs both the response.completed event and a status of "completed" inside its
  // response. The cases below take away one or the other, and [DONE] does not replace them.
  EXPECT_EQ(sse(kResponses, delta + done)->text, "x");
  EXPECT_EQ(
      sse(kResponses,
          delta + R"(data: {"type":"response.completed","response":{"status":"in_progress"}})" +
              "\n\n")
          .error(),
      kNoCompletion);
  EXPECT_EQ(sse(kResponses, delta + R"(data: {"type":"response.completed"})" + "\n\n").error(),
            kNoCompletion);
  EXPECT_EQ(sse(kResponses, delta + "data: [DONE]\n\n").error(), kNoCompletion);
  // The arguments find their call through the item id "fc", not through the call id "c". The call
  // was announced with an empty name, so it is incomplete even after a proper completion.
  EXPECT_EQ(
      sse(kResponses,
          R"(data: {"type":"response.output_item.added","item":{"type":"function_call","id":"fc","call_id":"c","name":""}})"
          "\n\n"
          R"(data: {"type":"response.function_call_arguments.delta","item_id":"fc","delta":"{}"})"
          "\n\n" +
              done)
          .error(),
      kIncompleteToolCall);
}

// In JSON mode the finish sign is checked on the whole body first. Whatever fails that check gets
// the same text, including a provider's own error body, whose message is not passed on.
TEST(ProviderJson, CompletionChecks) {
  const auto unconfirmed = invalid_reply("provider completion unconfirmed");
  struct Case {
    WireProtocol protocol;
    std::string body;
    bool confirmed;
  };
  // The accepted stop reasons include a tool call and a stop sequence, not just a natural end, and
  // a Messages answer without any content is accepted too. A missing status or an empty list of
  // choices counts as unconfirmed.
  const std::vector<Case> cases = {
      {kMessages,
       R"({"id":"m","type":"message","stop_reason":"end_turn","content":[{"type":"text","text":"a"}]})",
       true},
      {kMessages, R"({"id":"m","type":"message","stop_reason":"tool_use"})", true},
      {kMessages, R"({"id":"m","type":"message","stop_reason":"stop_sequence"})", true},
      {kMessages,
       R"({"id":"m","type":"message","stop_reason":"max_tokens","content":[{"type":"text","text":"a"}]})",
       false},
      {kMessages, R"({"type":"error","error":{"type":"overloaded_error","message":"x"}})", false},
      {kResponses, R"({"status":"completed","output":[]})", true},
      {kResponses, R"({"status":"incomplete","output":[]})", false},
      {kResponses, R"({"output":[]})", false},
      {kChat, R"({"choices":[{"message":{"content":"a"},"finish_reason":"stop"}]})", true},
      {kChat, R"({"choices":[{"message":{"content":"a"},"finish_reason":"tool_calls"}]})", true},
      {kChat, R"({"choices":[{"message":{"content":"a"},"finish_reason":"length"}]})", false},
      {kChat, R"({"choices":[]})", false},
      {kChat, R"({"error":{"message":"bad key"}})", false},
  };
  for (const Case& c : cases) {
    auto reply = json_reply(c.protocol, c.body);
    if (c.confirmed) {
      EXPECT_TRUE(reply.has_value()) << c.body << " -> " << reply.error().message;
    } else {
      EXPECT_EQ(reply.error(), unconfirmed) << c.body;
    }
  }
  // Text that is not JSON has its own failure, separate from an unconfirmed completion.
  EXPECT_EQ(json_reply(kChat, "not json").error(), invalid_reply("invalid provider JSON"));
  // The finish reason passes the check, so this refusal comes from the decoding step after it.
  EXPECT_EQ(json_reply(kChat, R"({"choices":[{"finish_reason":"stop"}]})").error(),
            invalid_reply("no message in choice"));
  // The decoder's own record rules still apply after the check.
  auto repeated = json_reply(kResponses, R"({"status":"completed","output":[],"output":[]})");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_NE(repeated.error().message.find("duplicate field `output`"), std::string::npos);
}

}  // namespace
}  // namespace kiv::model
