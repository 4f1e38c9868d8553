/*
 * Pins the JSON bodies that three builders make from the same kind of ModelRequest: the Responses,
 * Messages and Chat forms. A test fills a request, passes it to a builder together with
 * ProviderOptions, and compares the written body, single members of it, or the WireFailure
 * returned in its place. Several inputs recur across the builders because these differ on missing
 * ids, absent arguments and attachments without a user message. strip_think_blocks is tested
 * directly on strings. The tests share no mutable state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "builder_fixtures.h"
#include "golden_bodies.h"
#include "kiv-core-model/claude.h"
#include "kiv-core-model/openai_compatible.h"
#include "kiv-core-model/openai_responses.h"

namespace kiv::model {
namespace {

using json::Value;
using testing::written;

// Leaves system, attachments, tools, temperature and effort at their defaults, so a test sets just
// the members it is about.
ModelRequest conversation(std::vector<ModelMessage> messages) {
  ModelRequest request;
  request.messages = std::move(messages);
  return request;
}

// Copies the body out, or gives a default Value when the build failed. The failure text is lost
// here, so a test that must see the reason has to look at the builder's result itself.
Value body_or_null(const std::expected<Value, WireFailure>& body) { return body ? *body : Value(); }

// Starts from the plain fixture, so a change to full_conversation moves both the plain and the
// full golden bodies. The first attachment has an empty media type, which leaves the choice of
// type to the builders, and the effort has a capital letter, so the goldens also fix how case is
// treated.
ModelRequest full_with_extras() {
  ModelRequest request = testing::full_conversation();
  request.attachments = {{"a.png", "AAAA", ""}, {"doc.pdf", "JVBE", "application/pdf"}};
  request.temperature = 0.7;
  request.reasoning_effort = "High";
  return request;
}

// The comparison is on written text, so a different number format fails it as surely as a missing
// member. Both requests go through all three builders with the same options, which makes six
// goldens to check when a shared rule changes.
TEST(RequestBuilders, GoldenBodies) {
  ProviderOptions options{"m-1", 4096};
  auto plain = testing::full_conversation();
  auto full = full_with_extras();
  EXPECT_EQ(written(build_responses_request(plain, options)), testing::kResponsesPlain);
  EXPECT_EQ(written(build_messages_request(plain, options)), testing::kMessagesPlain);
  EXPECT_EQ(written(build_chat_request(plain, options)), testing::kChatPlain);
  EXPECT_EQ(written(build_responses_request(full, options)), testing::kResponsesFull);
  EXPECT_EQ(written(build_messages_request(full, options)), testing::kMessagesFull);
  EXPECT_EQ(written(build_chat_request(full, options)), testing::kChatFull);
}

// The model is chosen in this order: the one in the options, then the one in the request, then the
// builder's own default.
TEST(RequestBuilders, ValidationComesFirstAndModelDefaults) {
  ModelRequest bad = conversation({{"user", "hi", ""}});
  bad.temperature = 2.5;
  // All three builders must give this same failure, including the offending number in the text.
  // 2.5 lies just above the allowed range.
  const auto expected = provider_error("temperature must be in [0.0, 2.0], got 2.5");
  EXPECT_EQ(build_responses_request(bad, {}).error(), expected);
  EXPECT_EQ(build_messages_request(bad, {}).error(), expected);
  EXPECT_EQ(build_chat_request(bad, {}).error(), expected);

  ModelRequest ok = conversation({{"user", "hi", ""}});
  EXPECT_EQ(build_responses_request(ok, {})->at("model"), "gpt-5");
  EXPECT_EQ(build_messages_request(ok, {})->at("model"), "claude-3-sonnet-20240229");
  EXPECT_EQ(build_chat_request(ok, {})->at("model"), "gpt-4");
  // An empty model in the options is still a set value, so it wins over "request-model" and
  // reaches the body as an empty string. An unset one falls through to the request, as the last
  // check shows.
  ProviderOptions empty_model{"", 1};
  ok.model = "request-model";
  EXPECT_EQ(build_responses_request(ok, empty_model)->at("model"), "");
  EXPECT_EQ(build_messages_request(ok, empty_model)->at("model"), "");
  EXPECT_EQ(build_chat_request(ok, empty_model)->at("model"), "");
  EXPECT_EQ(build_chat_request(ok, {})->at("model"), "request-model");
}

// Seven items come out of four messages: two tool outputs, four function calls and one assistant
// message. The null content beside the four calls adds no message item of its own.
TEST(ResponsesBuilder, ToolItemsAndToolCallShapes) {
  ModelRequest request = conversation({
      {"tool", "plain text result", "call_x"},
      {"tool", R"({"request_id":7})", "call_y"},
      {"assistant",
       R"({"content":null,"tool_calls":[{"id":"a","function":{"name":"f"}},{"id":"b","function":{"name":"g","arguments":""}},5,{"id":"c"}]})",
       ""},
      {"assistant", R"({"content":"x","tool_calls":[]})", ""},
  });
  // An empty system text is set, not absent, so the body still carries instructions.
  request.system = "";
  Value body = body_or_null(build_responses_request(request, {}));
  EXPECT_EQ(body["instructions"], "");
  const Value& input = body["input"];
  ASSERT_EQ(input.size(), 7u);
  // The call id is taken from a request_id string inside the tool result. Plain text has none and
  // the number 7 is not a string, so both items get an empty id; call_x and call_y are not used as
  // a fallback.
  EXPECT_EQ(written(input[0]),
            R"({"call_id":"","output":"plain text result","type":"function_call_output"})");
  EXPECT_EQ(input[1]["call_id"], "");
  // Missing arguments become "{}", while arguments given as an empty string stay empty, as the
  // next item shows.
  EXPECT_EQ(written(input[2]),
            R"({"arguments":"{}","call_id":"a","name":"f","type":"function_call"})");
  EXPECT_EQ(input[3]["arguments"], "");
  // The array entry 5 is not an object, yet it still produces an item with every field at its
  // fallback. Dropping it would shift the items after it.
  EXPECT_EQ(written(input[4]),
            R"({"arguments":"{}","call_id":"","name":"","type":"function_call"})");
  EXPECT_EQ(written(input[5]),
            R"({"arguments":"{}","call_id":"c","name":"","type":"function_call"})");
  // An empty tool_calls array does not count as a tool call message, so the whole JSON text is
  // sent as ordinary assistant text.
  EXPECT_EQ(input[6]["content"][0]["text"], R"({"content":"x","tool_calls":[]})");
  EXPECT_FALSE(body.contains("reasoning"));
  EXPECT_FALSE(body.contains("tools"));
}

// Without a user message the attachment is dropped here and no item is added for it. The Messages
// and Chat builders append a new user message in that situation.
TEST(ResponsesBuilder, AttachmentsNeedAUserItem) {
  ModelRequest request = conversation({{"assistant", "a", ""}});
  request.attachments = {{"", "AAAA", ""}};
  EXPECT_EQ(
      written(build_responses_request(request, {})->at("input")),
      R"([{"content":[{"text":"a","type":"output_text"}],"role":"assistant","type":"message"}])");
}

// These inputs are refused outright, where the Responses builder fills in fallbacks. For example,
// a call without arguments becomes "{}" there but fails here. System messages do not count towards
// the conversation, so a request holding just one of them has nothing to send.
TEST(MessagesBuilder, Refusals) {
  struct Case {
    std::vector<ModelMessage> messages;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{{"system", "only", ""}}, "Claude requires at least one non-system message"},
      {{{"tool", "{}", ""}}, "Claude tool result requires tool_call_id"},
      {{{"tool", R"({"request_id":"other"})", "call_1"}},
       "Claude tool result request_id does not match tool_call_id"},
      {{{"assistant", R"({"tool_calls":[{"function":{"name":"f","arguments":"{}"}}]})", ""}},
       "Claude tool call requires a nonempty id and function name"},
      {{{"assistant", R"({"tool_calls":[{"id":"c","function":{"name":"","arguments":"{}"}}]})",
         ""}},
       "Claude tool call requires a nonempty id and function name"},
      {{{"assistant", R"({"tool_calls":[7]})", ""}},
       "Claude tool call requires a nonempty id and function name"},
      {{{"assistant", R"({"tool_calls":[{"id":"c","function":{"name":"f"}}]})", ""}},
       "Claude tool call arguments must be a JSON object"},
      {{{"assistant", R"({"tool_calls":[{"id":"c","function":{"name":"f","arguments":"[1]"}}]})",
         ""}},
       "Claude tool call arguments must be a JSON object"},
      {{{"assistant", R"({"tool_calls":[{"id":"c","function":{"name":"f","arguments":"{bad"}}]})",
         ""}},
       "Claude tool call arguments must be a JSON object"},
  };
  for (const auto& c : cases) {
    auto body = build_messages_request(conversation(c.messages), {std::nullopt, 100});
    // This stops the test at the first accepted case, because reading error() from a result that
    // holds a body is undefined behaviour.
    ASSERT_FALSE(body.has_value()) << c.message;
    EXPECT_EQ(body.error(), provider_error(c.message));
  }
}

// With no user message in the conversation, the attachments end up in a new user message after the
// assistant's.
TEST(MessagesBuilder, ToolResultsSystemTextAndAttachments) {
  ModelRequest request = conversation({
      {"system", "A", ""},
      {"tool", R"({"request_id":"c1","status":"error"})", "c1"},
      {"tool", R"({"request_id":"","status":"failed"})", "c2"},
      {"tool", "[1]", "c3"},
      {"assistant", R"({"content":"t","tool_calls":[]})", ""},
  });
  request.system = "";
  // An empty type becomes image/png. The bare word "image" lacks the slash, so it is sent as a
  // document with its type unchanged, while image/jpeg is sent as an image.
  request.attachments = {{"x", "AA", ""}, {"y", "BB", "image"}, {"z", "CC", "image/jpeg"}};
  Value body = body_or_null(build_messages_request(request, {std::nullopt, 100}));
  // The request's system text and the system messages are joined with a blank line. The empty
  // first part still counts, hence the leading line breaks.
  EXPECT_EQ(body["system"], "\n\nA");
  EXPECT_EQ(
      written(body["messages"]),
      R"([{"content":[{"content":"{\"request_id\":\"c1\",\"status\":\"error\"}","is_error":true,"tool_use_id":"c1","type":"tool_result"}],"role":"user"},)"
      R"({"content":[{"content":"{\"request_id\":\"\",\"status\":\"failed\"}","tool_use_id":"c2","type":"tool_result"}],"role":"user"},)"
      R"({"content":[{"content":"[1]","tool_use_id":"c3","type":"tool_result"}],"role":"user"},)"
      R"({"content":"{\"content\":\"t\",\"tool_calls\":[]}","role":"assistant"},)"
      R"({"content":[{"source":{"data":"AA","media_type":"image/png","type":"base64"},"type":"image"},)"
      R"({"source":{"data":"BB","media_type":"image","type":"base64"},"type":"document"},)"
      R"({"source":{"data":"CC","media_type":"image/jpeg","type":"base64"},"type":"image"}],"role":"user"}])");

  // Attachments go to the last user message. The first keeps its plain string content, while the
  // second turns into an array of two blocks.
  ModelRequest two_users = conversation({{"user", "first", ""}, {"user", "second", ""}});
  two_users.attachments = {{"", "AA", ""}};
  Value messages = body_or_null(build_messages_request(two_users, {std::nullopt, 1}))["messages"];
  EXPECT_EQ(messages[0]["content"], "first");
  EXPECT_EQ(messages[1]["content"].size(), 2u);

  EXPECT_FALSE(body_or_null(build_messages_request(conversation({{"user", "u", ""}}), {}))
                   .contains("system"));
}

// The effort name, read without regard to case, picks the thinking budget. An output limit at or
// below the budget is replaced by the budget plus 4096: "minimal" with limit 100 gives 1024 + 4096
// = 5120, and "xhigh" with a limit equal to its 32000 gives 36096. The larger limits in the table
// stay: "AUTO" keeps 16000 over its budget of 8000. An empty, unknown or absent effort turns
// thinking off and leaves the limit alone.
TEST(MessagesBuilder, ThinkingBudgetOutputLimitAndTemperature) {
  struct Case {
    std::optional<std::string> effort;
    std::uint32_t limit;
    std::optional<std::uint32_t> budget;
    std::uint32_t max_tokens;
  };
  const std::vector<Case> cases = {
      {"minimal", 100, 1024, 5120},        {"low", 100, 2048, 6144},
      {"medium", 4096, 8000, 12096},       {"AUTO", 16000, 8000, 16000},
      {"hIgH", 100, 24000, 28096},         {"xhigh", 32000, 32000, 36096},
      {"max", 70000, 64000, 70000},        {"", 100, std::nullopt, 100},
      {"extreme", 100, std::nullopt, 100}, {std::nullopt, 7, std::nullopt, 7},
  };
  for (const auto& c : cases) {
    ModelRequest request = conversation({{"user", "u", ""}});
    request.reasoning_effort = c.effort;
    request.temperature = 0.5;
    Value body = body_or_null(build_messages_request(request, {std::nullopt, c.limit}));
    std::string label = c.effort.value_or("(none)");
    EXPECT_EQ(body["max_tokens"], c.max_tokens) << label;
    if (c.budget) {
      EXPECT_EQ(written(body["thinking"]),
                R"({"budget_tokens":)" + std::to_string(*c.budget) + R"(,"type":"enabled"})")
          << label;
      // Thinking and temperature exclude each other in the body: the requested 0.5 is left out as
      // soon as a budget is set.
      EXPECT_FALSE(body.contains("temperature")) << label;
    } else {
      EXPECT_FALSE(body.contains("thinking")) << label;
      EXPECT_EQ(body["temperature"], 0.5) << label;
    }
  }
}

// Nested blocks are matched by depth, so "c" in the second case is still inside the outer block. A
// closing tag matches in capitals, but an opening one does not, and a block that is never closed
// runs to the end of the text. Surrounding blanks, including the wide U+3000 space, are trimmed
// when a block was removed; text without a block keeps its spaces.
TEST(ChatBuilder, StripsThinkBlocks) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<think>a plan</think>\n\nThe answer", "The answer"},
      {"<think>a<think>b</think>c</think>d", "d"},
      {"<think>x</THINK> after", "after"},
      {"no open </think> tag", "no open </think> tag"},
      {"<THINK>only capitals</THINK>", "<THINK>only capitals</THINK>"},
      {"Before <think>never closed", "Before"},
      {"  spaced  ", "  spaced  "},
      {"  spaced <think>x</think>  ", "spaced"},
      {"\u3000<think></think>wide\u3000", "wide"},
  };
  for (const auto& [input, output] : cases) EXPECT_EQ(strip_think_blocks(input), output) << input;
}

// The expected text also fixes what is left out: the output limit of 1, a reasoning_effort for
// "OFF", and the tool's empty description and null parameters.
TEST(ChatBuilder, ItemsAttachmentsAndSwitches) {
  ModelRequest request = conversation({
      {"user", "first", ""},
      {"user", "second", ""},
      {"assistant", R"({"content":"","tool_calls":[{"id":"c"}]})", ""},
      {"assistant", R"({"content":"t","tool_calls":[]})", ""},
      {"tool", "result", ""},
      {"System", "odd role", ""},
  });
  request.system = "";
  // The image test is case-sensitive here, so "IMAGE/PNG" goes out as a file part, while the empty
  // type falls back to image/png and becomes an image_url. An empty name leaves out the filename.
  request.attachments = {{"", "AA", "IMAGE/PNG"}, {"", "BB", ""}};
  request.reasoning_effort = "OFF";
  request.tools = {{"f", "", Value()}};
  Value body = body_or_null(build_chat_request(request, {"m", 1}));
  EXPECT_EQ(
      written(body),
      R"({"messages":[{"content":"","role":"system"},{"content":"first","role":"user"},)"
      R"({"content":[{"text":"second","type":"text"},{"file":{"file_data":"data:IMAGE/PNG;base64,AA"},"type":"file"},)"
      R"({"image_url":{"url":"data:image/png;base64,BB"},"type":"image_url"}],"role":"user"},)"
      R"({"content":null,"role":"assistant","tool_calls":[{"id":"c"}]},)"
      R"({"content":"{\"content\":\"t\",\"tool_calls\":[]}","role":"assistant"},)"
      R"({"content":"result","role":"tool","tool_call_id":""},{"content":"odd role","role":"System"}],)"
      R"("model":"m","reasoning_split":true,"tool_choice":"auto","tools":[{"function":{"name":"f"},"type":"function"}]})");

  // The appended user message lands at index 1, after the assistant's, and holds the file part
  // without any text part.
  ModelRequest no_user = conversation({{"assistant", "a", ""}});
  no_user.attachments = {{"f.pdf", "CC", "application/pdf"}};
  no_user.reasoning_effort = "medium";
  Value other = body_or_null(build_chat_request(no_user, {"m", 1}));
  EXPECT_EQ(
      written(other["messages"][1]),
      R"({"content":[{"file":{"file_data":"data:application/pdf;base64,CC","filename":"f.pdf"},"type":"file"}],"role":"user"})");
  EXPECT_EQ(other["reasoning_effort"], "medium");
  // tool_choice goes with tools: without a tool in the request neither key is written.
  EXPECT_FALSE(other.contains("tools"));
  EXPECT_FALSE(other.contains("tool_choice"));
}

}  // namespace
}  // namespace kiv::model
