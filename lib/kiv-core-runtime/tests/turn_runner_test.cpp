/*
 * Runs text, structured and tool-session turns against a fake transport and a fake tool
 * dispatcher, with no network. A test opens a session through a fixture, queues the replies and
 * tool results in the order they will be used, runs one turn, then checks the outcome, the
 * requests the fakes recorded and the audit log. Replies must be queued before the turn starts,
 * since a send or dispatch that finds none counts as unanswered. Table tests open a fresh fixture
 * per row, because recorded requests and the session's call numbering would otherwise carry over
 * from row to row.
 */
#include "kiv-core-runtime/turn_runner.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "kiv-core-runtime/idempotency.h"
#include "runtime_fakes.h"

namespace kiv::runtime {

namespace testing {
// Builds the JSON body of a chat completion. An empty tool_calls_json leaves out the tool_calls
// member and sets finish_reason to "stop"; otherwise the string must be a JSON array, which is
// parsed and embedded. The definition carries no default arguments, so short calls such as
// chat_reply("ok") depend on the ones in its declaration.
std::string chat_reply(const std::string& text, const std::string& tool_calls_json, int prompt,
                       int completion) {
  json::Value message = {{"role", "assistant"}, {"content", text}};
  if (!tool_calls_json.empty()) message["tool_calls"] = json::Value::parse(tool_calls_json);
  json::Value reply = {
      {"id", "chatcmpl-1"},
      {"object", "chat.completion"},
      {"choices",
       json::Value::array({{{"index", 0},
                            {"message", message},
                            {"finish_reason", tool_calls_json.empty() ? "stop" : "tool_calls"}}})}};
  // A negative prompt count drops the usage member altogether, which is different from reporting
  // zero tokens. With 12 and 3 the total is written as 15.
  if (prompt >= 0)
    reply["usage"] = {{"prompt_tokens", prompt},
                      {"completion_tokens", completion},
                      {"total_tokens", prompt + completion}};
  return reply.dump();
}
}  // namespace testing

namespace {

using core::PackError;
using core::ProductFailure;
using core::ProductFailureKind;
using core::ProviderFailure;
using core::ProviderFailureKind;
using namespace testing;

// Baseline input that passes the budget checks: 500 output tokens fit in the 1000 reserved, and
// 100000 - 1000 leaves 99000 for the prompt. Tests change one field at a time from here, so
// altering a number shifts the boundary cases below. Each call makes its own audit log, so entries
// of two turns don't mix.
TurnInput input(std::string content = "translate this") {
  TurnInput in;
  in.context_tokens = 100000;
  in.reserved_output_tokens = 1000;
  in.l2_tokens = 10000;
  in.audit = std::make_shared<CallAudit>();
  in.content = std::move(content);
  in.source = ContentSource::task;
  in.max_output_tokens = 500;
  return in;
}

// The arguments are pasted inside a JSON string literal, so args must already be escaped for it.
// The default keeps its backslashes because it is a raw string: the outer parse turns
// {\"q\":\"x\"} into the text {"q":"x"}, which is then parsed as the arguments. An unescaped quote
// here would break the outer array instead of testing bad arguments.
std::string search_call(const std::string& id, const std::string& args = R"({\"q\":\"x\"})") {
  return R"([{"id":")" + id + R"(","type":"function","function":{"name":"search","arguments":")" +
         args + R"("}}])";
}

ProductFailure failure(ProductFailureKind kind) { return ProductFailure::of(kind); }

// GoogleTest builds a new fixture object for every test, so the call count of its session starts
// over each time. Member order matters: session is opened through fx, so fx has to be declared
// first.
class TurnRunner : public ::testing::Test {
 protected:
  SessionFixture fx;
  SharedSession session = fx.open(fx.params());

  // Opens a second session on the same fx, so it uses the same fake transport and dispatcher as
  // the plain session. The schema requires "q", which lets tests provoke a refusal with arguments
  // such as {}.
  SharedSession tool_session(core::EffectiveLimits limits = {}) {
    auto p = fx.params();
    p.tools.push_back(
        {"search", "Search mail", json::Value::parse(R"({"type":"object","required":["q"]})")});
    return fx.open(std::move(p), limits);
  }
};

TEST_F(TurnRunner, TextCompletionBuildsTheRequestAndReportsUsage) {
  ASSERT_TRUE(session);
  fx.transport->replies.push_back(complete(200, chat_reply("  Bonjour  ", "", 12, 3)));
  auto in = input();
  // Keep a second owner of the log before the input is moved into the turn; in.audit can't be
  // relied on afterwards.
  auto audit = in.audit;
  auto outcome = run_turn(*session, std::move(in), TurnMode::Text);
  ASSERT_TRUE(outcome) << core::failure_text(outcome.error());
  EXPECT_EQ(outcome->text, "  Bonjour  ");  // returned as decoded
  EXPECT_EQ(outcome->prompt_tokens, 12u);
  EXPECT_EQ(outcome->completion_tokens, 3u);
  EXPECT_EQ(outcome->tool_rounds, 0u);

  ASSERT_EQ(fx.transport->sent.size(), 1u);
  const auto& sent = fx.transport->sent[0];
  EXPECT_EQ(sent.wire_path, "/chat/completions");
  EXPECT_EQ(sent.operation, "single");
  EXPECT_EQ(sent.attempt, 1u);
  EXPECT_EQ(sent.timeout_ms, 300000u);
  EXPECT_EQ(sent.origin, "https://api.example.com");
  EXPECT_EQ(sent.authorization, core::AuthorizationKind::byok);
  EXPECT_EQ(sent.headers,
            (std::map<std::string, std::string>{{"Content-Type", "application/json"}}));
  // The limit sent to the model is max_output_tokens (500), not the 1000 tokens reserved in the
  // context budget.
  EXPECT_EQ(sent.body["max_tokens"], 500);
  EXPECT_EQ(sent.body["stream"], false);
  EXPECT_FALSE(sent.body.contains("stream_options"));
  EXPECT_EQ(sent.body["model"], "test-model");
  const auto& messages = sent.body["messages"];
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0]["content"], session->pack.l0);
  EXPECT_EQ(messages[1]["content"], session->pack.text_l1);
  // The caller's content is never sent bare: it goes out as the "content" string of a small JSON
  // object that also names its source.
  EXPECT_EQ(messages[2]["content"], R"({"source":"task","content":"translate this"})");
  // The key is derived from the session id, the number of the call within the session (1 here),
  // the operation and the body with sorted members. Recomputing it from the recorded body proves
  // that the key covers exactly what was sent.
  EXPECT_EQ(sent.idempotency_key, idempotency_key(session->session_id, 1, "single",
                                                  json::write_sorted_compact(sent.body)));

  auto entries = audit_snapshot(*audit);
  ASSERT_EQ(entries.size(), 1u);
  // The audit entry is filed under the same key, so a log line can be matched to its request.
  // Usage holds prompt, completion and total: 12, 3 and 15.
  EXPECT_EQ(entries[0],
            (AuditEntry{sent.idempotency_key, model::ReplyUsage{12, 3, 15}, "model", "completed"}));
}

TEST_F(TurnRunner, BodyMembersPerProtocolAndMode) {
  struct Case {
    core::WireProtocol protocol;
    core::ResponseMode mode;
    const char* path;
    const char* limit;
    bool stream_options;
    bool anthropic_version;
  };
  // The limit member is max_output_tokens for the responses protocol and max_tokens for the other
  // two. Of these rows, stream_options goes with chat over SSE alone, so streaming by itself is
  // not the condition: the responses SSE row must not have it.
  const Case cases[] = {
      {core::WireProtocol::openai_chat, core::ResponseMode::sse, "/chat/completions", "max_tokens",
       true, false},
      {core::WireProtocol::openai_responses, core::ResponseMode::json, "/responses",
       "max_output_tokens", false, false},
      {core::WireProtocol::openai_responses, core::ResponseMode::sse, "/responses",
       "max_output_tokens", false, false},
      {core::WireProtocol::anthropic_messages, core::ResponseMode::json, "/messages", "max_tokens",
       false, true},
  };
  for (const auto& c : cases) {
    SessionFixture local;
    auto s = local.open(local.params(c.protocol, c.mode));
    ASSERT_TRUE(s);
    run_turn(*s, input(), TurnMode::Text);  // unanswered: the request is what counts here
    ASSERT_EQ(local.transport->sent.size(), 1u);
    const auto& sent = local.transport->sent[0];
    EXPECT_EQ(sent.wire_path, c.path);
    EXPECT_EQ(sent.body[c.limit], 500) << c.path;
    EXPECT_EQ(sent.body["stream"], c.mode == core::ResponseMode::sse);
    EXPECT_EQ(sent.body.contains("stream_options"), c.stream_options);
    if (c.stream_options) {
      EXPECT_EQ(sent.body["stream_options"], json::Value::parse(R"({"include_usage":true})"));
    }
    EXPECT_EQ(sent.headers.contains("anthropic-version"), c.anthropic_version);
    EXPECT_EQ(sent.response_mode, c.mode);
  }
}

// Each row spoils one part of a good input. Besides the error, the test checks that nothing
// reached the transport and nothing was audited, so these checks must stay ahead of both.
TEST_F(TurnRunner, BudgetFailuresComeBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::function<void(TurnInput&)> change;
    TurnMode mode;
    ProductFailure expected;
  };
  // The rows sit close to the edges. Reserved 499 is one below the 500 output tokens asked for;
  // context 1000 minus reserved 1000 leaves no room at all; context 1100 leaves 100 tokens, fewer
  // than the opening prompt takes. The overlay "[1]" is valid JSON but not an object.
  const Case cases[] = {
      {"max output 0", [](TurnInput& in) { in.max_output_tokens = 0; }, TurnMode::Text,
       ProductFailure::pack_rejected(PackError::InvalidBudget)},
      {"reserved below max output", [](TurnInput& in) { in.reserved_output_tokens = 499; },
       TurnMode::Text, ProductFailure::pack_rejected(PackError::InvalidBudget)},
      {"context equals reserved", [](TurnInput& in) { in.context_tokens = 1000; }, TurnMode::Text,
       ProductFailure::pack_rejected(PackError::InvalidBudget)},
      {"empty content, l2 7",
       [](TurnInput& in) {
         // Empty content still costs tokens, because the JSON wrapper around it is estimated too:
         // it comes to 8, one more than the 7 allowed.
         in.content = "";
         in.l2_tokens = 7;
       },
       TurnMode::Text, ProductFailure::pack_rejected(PackError::ContextTooLarge)},
      {"prompt too large", [](TurnInput& in) { in.context_tokens = 1100; }, TurnMode::Text,
       ProductFailure::pack_rejected(PackError::PromptTooLarge)},
      {"markdown in structured",
       [](TurnInput& in) { in.overlay = R"({"output_format":"markdown"})"; }, TurnMode::Structured,
       ProductFailure::pack_rejected(PackError::OutputConflict)},
      {"invalid overlay", [](TurnInput& in) { in.overlay = "[1]"; }, TurnMode::Text,
       ProductFailure::pack_rejected(PackError::InvalidOverlay)},
  };
  for (const auto& c : cases) {
    SessionFixture local;
    auto s = local.open(local.params());
    auto in = input();
    auto audit = in.audit;
    c.change(in);
    auto outcome = run_turn(*s, std::move(in), c.mode);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error(), c.expected) << c.name;
    EXPECT_TRUE(local.transport->sent.empty()) << c.name;
    EXPECT_TRUE(audit_snapshot(*audit).empty()) << c.name;
  }
}

// The limit is inclusive. Together with the row for 7 in the table above, this pins the boundary
// from both sides.
TEST_F(TurnRunner, L2EstimateEqualToTheLimitPasses) {
  auto in = input("");
  in.l2_tokens = 8;  // {"source":"task","content":""} estimates to 8
  fx.transport->replies.push_back(complete(200, chat_reply("ok")));
  EXPECT_TRUE(run_turn(*session, std::move(in), TurnMode::Text));
}

TEST_F(TurnRunner, RequestEstimateAboveTheRoomIsBudgetExceeded) {
  // Quotes are escaped once in the L2 text and again in the body, so the
  // written body estimates far above the opening conversation, which is
  // given exactly the room it needs.
  std::string content(3000, '"');
  CharWordEstimator estimator;
  ConversationRequest opening;
  // Has to mirror the conversation the turn builds for a text completion, in the same order: l0,
  // text_l1, then the wrapped content as the user message. If the turn gains or loses a message,
  // the exact room computed below no longer fits.
  opening.messages = {{"system", session->pack.l0, ""},
                      {"system", session->pack.text_l1, ""},
                      {"user", l2_context_text(ContentSource::task, content), ""}};
  auto in = input(content);
  // Two separate checks meet here. The opening conversation equals the room and passes the first.
  // Each quote is 2 characters in the L2 text but 4 in the body, so 3000 quotes grow from 6000
  // characters to 12000, and the second check, made on the written body, fails.
  in.context_tokens = in.reserved_output_tokens + estimator.estimate_request(opening);
  auto outcome = run_turn(*session, std::move(in), TurnMode::Text);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), failure(ProductFailureKind::BudgetExceeded));
  EXPECT_TRUE(fx.transport->sent.empty());

  // One token less and the opening prompt itself is refused.
  auto smaller = input(content);
  // The error changes from BudgetExceeded to PromptTooLarge, which shows that the opening
  // conversation is measured before the body is.
  smaller.context_tokens = smaller.reserved_output_tokens + estimator.estimate_request(opening) - 1;
  outcome = run_turn(*session, std::move(smaller), TurnMode::Text);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), ProductFailure::pack_rejected(PackError::PromptTooLarge));
}

// Maps one transport reply to the error the caller sees and the state the audit log keeps. The two
// can differ: a disconnect is logged as "rejected", yet the caller is told that completion is
// unconfirmed.
TEST_F(TurnRunner, StatusTableAndHostRejections) {
  struct Case {
    core::TransportReply reply;
    ProductFailure expected;
    std::string_view state;
  };
  auto rejected = [](ProviderFailureKind kind, bool safe = false) {
    return core::TransportReply{core::TransportRejected{ProviderFailure{kind, safe}}};
  };
  auto transport = [](ProviderFailureKind kind, bool safe = false) {
    return ProductFailure::transport_rejected(ProviderFailure{kind, safe});
  };
  // Refusals with a clear status become transport rejections. Where the model may have done the
  // work (408, 503, an unreadable 200, an SSE reply to a JSON request, no answer), the result is
  // unconfirmed and carries a reference. A reference supplied by the host, "host-ref-9", takes the
  // place of the request key. In the last row 501 reported tokens exceed the limit of 500, so the
  // turn fails although the reply completed.
  const Case cases[] = {
      {complete(402, "{}"), transport(ProviderFailureKind::InsufficientBalance), "rejected"},
      {complete(403, "{}"), transport(ProviderFailureKind::Forbidden), "rejected"},
      {complete(429, "{}"), transport(ProviderFailureKind::RateLimited), "rejected"},
      {complete(302, ""), transport(ProviderFailureKind::OriginViolation), "rejected"},
      {complete(404, "{}"), transport(ProviderFailureKind::InvalidRequest), "rejected"},
      {complete(400, "{}"), transport(ProviderFailureKind::InvalidRequest), "rejected"},
      {complete(408, ""), ProductFailure::completion_unconfirmed("KEY"), "pending_unknown"},
      {complete(503, ""), ProductFailure::completion_unconfirmed("KEY"), "pending_unknown"},
      {complete(200, "not json"), ProductFailure::completion_unconfirmed("KEY"), "pending_unknown"},
      {complete(200, chat_reply("x"), core::ResponseMode::sse),
       ProductFailure::completion_unconfirmed("KEY"), "pending_unknown"},
      {core::TransportPendingUnknown{"host-ref-9"},
       ProductFailure::completion_unconfirmed("host-ref-9"), "pending_unknown"},
      {core::Unanswered{}, ProductFailure::completion_unconfirmed("KEY"), "pending_unknown"},
      {rejected(ProviderFailureKind::Disconnected), ProductFailure::completion_unconfirmed("KEY"),
       "rejected"},
      {rejected(ProviderFailureKind::ServerError, true),
       transport(ProviderFailureKind::ServerError, true), "rejected"},
      {rejected(ProviderFailureKind::RateLimited, true),
       transport(ProviderFailureKind::RateLimited, true), "rejected"},
      {complete(200, chat_reply("long", "", 10, 501)),
       failure(ProductFailureKind::OutputBudgetExceeded), "completed"},
  };
  for (const auto& c : cases) {
    SessionFixture local;
    auto s = local.open(local.params());
    local.transport->replies.push_back(c.reply);
    auto in = input();
    auto audit = in.audit;
    auto outcome = run_turn(*s, std::move(in), TurnMode::Text);
    ASSERT_FALSE(outcome);
    ASSERT_EQ(local.transport->sent.size(), 1u);  // nothing is re-sent
    ProductFailure expected = c.expected;
    // "KEY" is a placeholder: the real key depends on the session and the body, so it is known
    // only after the request has been recorded.
    if (expected.request_ref == "KEY")
      expected.request_ref = local.transport->sent[0].idempotency_key;
    EXPECT_EQ(outcome.error(), expected) << core::failure_text(outcome.error());
    auto entries = audit_snapshot(*audit);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].state, c.state) << core::failure_text(expected);
    // Usage is recorded for a completed reply alone. The row over its output budget therefore
    // keeps its token counts even though the turn returned an error.
    EXPECT_EQ(entries[0].usage.has_value(), c.state == "completed");
  }
}

// The second limit is the number of resends allowed, so a turn makes at most refreshes + 1 sends.
// With 3 allowed, three expired replies still succeed on send 4, while a fourth expired reply ends
// the turn with AuthRefreshLimit after those same 4 sends.
TEST_F(TurnRunner, ExpiredAuthorizationIsResentWithinTheAllowance) {
  struct Case {
    std::uint32_t refreshes;
    int expired_replies;
    bool succeeds;
    std::size_t sends;
  };
  const Case cases[] = {
      {1, 1, true, 2}, {1, 2, false, 2}, {0, 1, false, 1}, {3, 3, true, 4}, {3, 4, false, 4}};
  for (const auto& c : cases) {
    SessionFixture local;
    auto s = local.open(local.params(), core::EffectiveLimits{8, c.refreshes, 300000});
    // Alternates the two forms of expiry, a rejection by the host for even i and an HTTP 401 for
    // odd i, so both have to count against the same allowance.
    for (int i = 0; i < c.expired_replies; ++i)
      local.transport->replies.push_back(
          i % 2 ? complete(401, "{}")
                : core::TransportReply{core::TransportRejected{
                      ProviderFailure{ProviderFailureKind::AuthExpired, false}}});
    // Queued in failing rows as well. There it must stay unread: a turn that sent once too often
    // would pick it up and succeed.
    local.transport->replies.push_back(complete(200, chat_reply("done")));
    auto in = input();
    auto audit = in.audit;
    auto outcome = run_turn(*s, std::move(in), TurnMode::Text);
    EXPECT_EQ(outcome.has_value(), c.succeeds);
    if (!c.succeeds) {
      EXPECT_EQ(outcome.error(), failure(ProductFailureKind::AuthRefreshLimit));
    }
    ASSERT_EQ(local.transport->sent.size(), c.sends);
    auto entries = audit_snapshot(*audit);
    ASSERT_EQ(entries.size(), c.sends);
    for (std::size_t i = 0; i < c.sends; ++i) {
      // A resend raises the attempt number but keeps the body and the idempotency key, so it
      // remains the same call. Every send still gets its own audit entry under that shared key.
      EXPECT_EQ(local.transport->sent[i].attempt, i + 1);
      EXPECT_EQ(local.transport->sent[i].idempotency_key, local.transport->sent[0].idempotency_key);
      EXPECT_EQ(local.transport->sent[i].body, local.transport->sent[0].body);
      EXPECT_EQ(entries[i].reference, local.transport->sent[0].idempotency_key);
      bool last_ok = c.succeeds && i + 1 == c.sends;
      EXPECT_EQ(entries[i].state, last_ok ? "completed" : "rejected");
    }
  }
}

TEST_F(TurnRunner, StructuredOutputMustBeOneObject) {
  struct Case {
    const char* text;
    bool ok;
  };
  // White space around the object is accepted, including U+3000, but an array, trailing text or
  // empty text is not. Accepted text is returned unchanged, surrounding white space included.
  const Case cases[] = {{"  {\"a\":1}\n", true},
                        {"\xE3\x80\x80{\"a\":1}", true},
                        {"[1,2]", false},
                        {"{\"a\":1} word", false},
                        {"", false},
                        {"not json", false}};
  for (const auto& c : cases) {
    SessionFixture local;
    auto s = local.open(local.params());
    local.transport->replies.push_back(complete(200, chat_reply(c.text)));
    auto outcome = run_turn(*s, input(), TurnMode::Structured);
    EXPECT_EQ(outcome.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(outcome->text, c.text);
    }
    if (!c.ok) {
      EXPECT_EQ(outcome.error(), failure(ProductFailureKind::StructuredOutputViolated));
    }
  }
}

// The model did answer, so the audit entry says "completed"; it is the turn that refuses to act on
// the tool call.
TEST_F(TurnRunner, ToolCallsInATextCompletionAreNotGranted) {
  fx.transport->replies.push_back(complete(200, chat_reply("", search_call("c1"))));
  auto in = input();
  auto audit = in.audit;
  auto outcome = run_turn(*session, std::move(in), TurnMode::Text);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), failure(ProductFailureKind::ToolNotGranted));
  auto entries = audit_snapshot(*audit);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].state, "completed");
}

// Both bodies are equal, so the call number, 1 and then 2, is what separates the keys. Without it
// the second call would carry the key of the first.
TEST_F(TurnRunner, TwoCallsOfOneSessionGetDifferentKeys) {
  fx.transport->replies.push_back(complete(200, chat_reply("same")));
  fx.transport->replies.push_back(complete(200, chat_reply("same")));
  ASSERT_TRUE(run_turn(*session, input(), TurnMode::Text));
  ASSERT_TRUE(run_turn(*session, input(), TurnMode::Text));
  ASSERT_EQ(fx.transport->sent.size(), 2u);
  EXPECT_EQ(fx.transport->sent[0].body, fx.transport->sent[1].body);
  EXPECT_NE(fx.transport->sent[0].idempotency_key, fx.transport->sent[1].idempotency_key);
  EXPECT_EQ(fx.transport->sent[1].idempotency_key,
            idempotency_key(session->session_id, 2, "single",
                            json::write_sorted_compact(fx.transport->sent[1].body)));
}

TEST_F(TurnRunner, CancellationAtTheCheckpoints) {
  // Already cancelled: nothing is sent.
  session->cancel();
  auto outcome = run_turn(*session, input(), TurnMode::Text);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), failure(ProductFailureKind::Cancelled));
  EXPECT_TRUE(fx.transport->sent.empty());

  // Cancelled while the host holds the request: cancelled, whatever the reply.
  SessionFixture local;
  auto s = local.open(local.params());
  // The hook cancels during the send, after the checks made before it have passed. A good reply is
  // queued as well, so the test fails if the turn doesn't look at cancellation again once the
  // reply is back.
  local.transport->on_send = [&](const core::TransportRequest&) { s->cancel(); };
  local.transport->replies.push_back(complete(200, chat_reply("late")));
  auto in = input();
  auto audit = in.audit;
  outcome = run_turn(*s, std::move(in), TurnMode::Text);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), failure(ProductFailureKind::Cancelled));
  // The request did go out, so it is audited even though the caller sees Cancelled.
  EXPECT_EQ(audit_snapshot(*audit).size(), 1u);
}

// Three model replies and two tool results are used in turn: reply, tool, reply, tool, reply. The
// failed tool result doesn't end the turn; it is passed to the model, which then answers.
TEST_F(TurnRunner, ToolSessionRunsRoundsUntilTheModelAnswers) {
  auto s = tool_session();
  ASSERT_TRUE(s);
  fx.transport->replies.push_back(
      complete(200, chat_reply("Looking.", search_call("c1"), 100, 10)));
  fx.transport->replies.push_back(complete(200, chat_reply("", search_call("c2"), 200, 20)));
  fx.transport->replies.push_back(complete(200, chat_reply("Found it.", "", 300, 30)));
  fx.dispatcher->results.push_back(core::ToolSucceeded{json::Value::parse(R"({"hits":1})")});
  fx.dispatcher->results.push_back(core::ToolFailed{""});
  auto in = input();
  auto audit = in.audit;
  auto outcome = run_tool_session_turn(*s, std::move(in));
  ASSERT_TRUE(outcome) << core::failure_text(outcome.error());
  EXPECT_EQ(outcome->text, "Found it.");
  // Rounds count model requests, including the last one that made no tool call, hence 3 rounds for
  // 2 tool uses. Tokens are summed over the rounds: 100 + 200 + 300 = 600 and 10 + 20 + 30 = 60.
  EXPECT_EQ(outcome->tool_rounds, 3u);
  EXPECT_EQ(outcome->prompt_tokens, 600u);
  EXPECT_EQ(outcome->completion_tokens, 60u);
  EXPECT_EQ(outcome->tools,
            (std::vector<ToolUse>{{"search", "c1", true}, {"search", "c2", false}}));

  ASSERT_EQ(fx.dispatcher->sent.size(), 2u);
  const auto& d = fx.dispatcher->sent[0];
  EXPECT_EQ(d.tool, "search");
  EXPECT_EQ(d.call_id, "c1");
  // The model sends arguments as a JSON string; the dispatcher receives them already parsed.
  EXPECT_EQ(d.arguments, json::Value::parse(R"({"q":"x"})"));
  EXPECT_EQ(d.scope, s->scope);
  EXPECT_EQ(d.timeout_ms, 300000u);
  // The dispatch id is made by the runtime and is distinct from the call id chosen by the model.
  // It is what the audit log and unconfirmed errors refer to.
  EXPECT_NE(d.dispatch_id, fx.dispatcher->sent[1].dispatch_id);
  EXPECT_TRUE(d.dispatch_id.starts_with("kiv-"));

  // The third request shows the model both answers and both results.
  ASSERT_EQ(fx.transport->sent.size(), 3u);
  EXPECT_EQ(fx.transport->sent[0].operation, "tool_session");
  // Tool sessions use pack.l1 as the second system message, where text completions use
  // pack.text_l1.
  EXPECT_EQ(fx.transport->sent[0].body["messages"][1]["content"], s->pack.l1);
  ASSERT_TRUE(fx.transport->sent[0].body.contains("tools"));
  // Seven messages: l0, l1, the user content, then an assistant message and a tool message for
  // each of the two finished rounds. That puts the tool results at indexes 4 and 6.
  const auto& messages = fx.transport->sent[2].body["messages"];
  ASSERT_EQ(messages.size(), 7u);
  EXPECT_EQ(messages[4]["role"], "tool");
  EXPECT_EQ(messages[4]["tool_call_id"], "c1");
  EXPECT_EQ(
      messages[4]["content"],
      R"({"output":{"hits":1},"request_id":"c1","status":"ok","tool":"search","truncated":false})");
  EXPECT_EQ(
      messages[6]["content"],
      R"({"output":null,"request_id":"c2","status":"error","tool":"search","truncated":false})");

  // Model and tool entries share one log in the order things happened, so the two kinds alternate.
  auto entries = audit_snapshot(*audit);
  ASSERT_EQ(entries.size(), 5u);
  std::vector<std::string> kinds_states;
  for (const auto& e : entries)
    kinds_states.push_back(std::string(e.kind) + ":" + std::string(e.state));
  EXPECT_EQ(kinds_states,
            (std::vector<std::string>{"model:completed", "tool:succeeded", "model:completed",
                                      "tool:failed", "model:completed"}));
  EXPECT_EQ(entries[1].reference, fx.dispatcher->sent[0].dispatch_id);
}

TEST_F(TurnRunner, RoundLimit) {
  auto none = tool_session(core::EffectiveLimits{0, 1, 300000});
  // With no rounds allowed the turn stops before its first request, which is why the log is empty.
  auto in = input();
  auto audit = in.audit;
  auto outcome = run_tool_session_turn(*none, std::move(in));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), failure(ProductFailureKind::RoundLimitReached));
  EXPECT_TRUE(audit_snapshot(*audit).empty());

  SessionFixture local;
  auto p = local.params();
  p.tools.push_back({"search", "", json::Value(true)});
  // One round covers the model request and the tool call it asks for. The tool is therefore
  // dispatched, and the limit strikes when its result would need a second request.
  auto one = local.open(std::move(p), core::EffectiveLimits{1, 1, 300000});
  local.transport->replies.push_back(complete(200, chat_reply("", search_call("c1"))));
  local.dispatcher->results.push_back(core::ToolSucceeded{json::Value("ok")});
  outcome = run_tool_session_turn(*one, input());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), failure(ProductFailureKind::RoundLimitReached));
  EXPECT_EQ(local.dispatcher->sent.size(), 1u);
  EXPECT_EQ(local.transport->sent.size(), 1u);
}

// The calls in a reply are checked as a group before the first is dispatched. In two_calls the
// first is valid and the second lacks "q", yet neither may run; otherwise a refused turn could
// leave side effects behind.
TEST_F(TurnRunner, ToolCallsRefusedBeforeAnyDispatch) {
  const std::string two_calls =
      R"([{"id":"a","type":"function","function":{"name":"search","arguments":"{\"q\":\"x\"}"}},)"
      R"({"id":"b","type":"function","function":{"name":"search","arguments":"{}"}}])";
  // Both argument objects satisfy the schema, so the repeated id is the only ground for refusal.
  // The loop below adds a blank id, arguments that are an array and arguments that are not JSON.
  const std::string repeated_id =
      R"([{"id":"a","type":"function","function":{"name":"search","arguments":"{\"q\":\"x\"}"}},)"
      R"({"id":"a","type":"function","function":{"name":"search","arguments":"{\"q\":\"y\"}"}}])";
  for (const auto& calls : {two_calls, repeated_id, search_call("   "), search_call("c", R"([])"),
                            search_call("c", "not json")}) {
    SessionFixture local;
    auto p = local.params();
    p.tools.push_back({"search", "", json::Value::parse(R"({"type":"object","required":["q"]})")});
    auto s = local.open(std::move(p));
    local.transport->replies.push_back(complete(200, chat_reply("", calls)));
    auto outcome = run_tool_session_turn(*s, input());
    ASSERT_FALSE(outcome) << calls;
    EXPECT_EQ(outcome.error(), failure(ProductFailureKind::ToolNotGranted)) << calls;
    EXPECT_TRUE(local.dispatcher->sent.empty()) << calls;
  }
}

// Ids must be unique over the whole turn, not just within one reply. The first round dispatches c1
// normally; its reuse in the second is refused before a dispatch, so the count stays at 1.
TEST_F(TurnRunner, CallIdOfAnEarlierRoundCannotBeReused) {
  auto s = tool_session();
  fx.transport->replies.push_back(complete(200, chat_reply("", search_call("c1"))));
  fx.transport->replies.push_back(complete(200, chat_reply("", search_call("c1"))));
  fx.dispatcher->results.push_back(core::ToolSucceeded{json::Value()});
  auto outcome = run_tool_session_turn(*s, input());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), failure(ProductFailureKind::ToolNotGranted));
  EXPECT_EQ(fx.dispatcher->sent.size(), 1u);
}

// No result is queued, so the tool may or may not have run. The error names the dispatch id, not
// the key of the model request, because the tool call is the part in doubt. Its audit entry has no
// usage.
TEST_F(TurnRunner, UnansweredDispatchIsUnconfirmedUnderItsDispatchId) {
  auto s = tool_session();
  fx.transport->replies.push_back(complete(200, chat_reply("", search_call("c1"))));
  auto in = input();
  auto audit = in.audit;
  auto outcome = run_tool_session_turn(*s, std::move(in));
  ASSERT_FALSE(outcome);
  ASSERT_EQ(fx.dispatcher->sent.size(), 1u);
  EXPECT_EQ(outcome.error(),
            ProductFailure::completion_unconfirmed(fx.dispatcher->sent[0].dispatch_id));
  auto entries = audit_snapshot(*audit);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1], (AuditEntry{fx.dispatcher->sent[0].dispatch_id, std::nullopt, "tool",
                                    "pending_unknown"}));

  // The same while the session is being cancelled: Cancelled.
  SessionFixture local;
  auto p = local.params();
  p.tools.push_back({"search", "", json::Value(true)});
  auto c = local.open(std::move(p));
  local.transport->replies.push_back(complete(200, chat_reply("", search_call("c1"))));
  // Cancelling inside the dispatch, again with no result queued, shows that Cancelled takes
  // precedence over the unconfirmed error.
  local.dispatcher->on_dispatch = [&](const core::ToolDispatchRequest&) { c->cancel(); };
  outcome = run_tool_session_turn(*c, input());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), failure(ProductFailureKind::Cancelled));
}

// The result is written with sorted members, so it can be compared as plain text. The "error"
// member appears only when there is a message, while "output" is present even when null.
TEST(ToolResultContent, StatusErrorOutputAndTruncation) {
  EXPECT_EQ(
      tool_result_content("c", "t", false, "denied: outside session scope", json::Value()),
      R"({"error":"denied: outside session scope","output":null,"request_id":"c","status":"error","tool":"t","truncated":false})");
  EXPECT_EQ(
      tool_result_content("c", "t", true, "", json::Value("some text")),
      R"({"output":"some text","request_id":"c","status":"ok","tool":"t","truncated":false})");

  // {"k":"…"} of exactly 100000 bytes passes whole; one more byte is cut.
  std::string filler(100000 - 8, 'a');
  // {"k":""} takes 8 bytes, so a filler of 99992 brings the written form to exactly 100000.
  json::Value exact = {{"k", filler}};
  ASSERT_EQ(json::write_sorted_compact(exact).size(), 100000u);
  auto whole = json::Value::parse(tool_result_content("c", "t", true, "", exact));
  EXPECT_EQ(whole["output"], exact);
  EXPECT_EQ(whole["truncated"], false);
  // At 100001 bytes the output changes type: instead of an object the model gets a string holding
  // the first 100000 bytes of the written JSON, which need not parse by itself.
  json::Value over = {{"k", filler + "a"}};
  auto cut = json::Value::parse(tool_result_content("c", "t", true, "", over));
  EXPECT_EQ(cut["truncated"], true);
  ASSERT_TRUE(cut["output"].is_string());
  EXPECT_EQ(cut["output"].get<std::string>(), json::write_sorted_compact(over).substr(0, 100000));

  // A cut inside a multi-byte character keeps the text valid UTF-8.
  std::string wide;
  while (wide.size() < 100010) wide += "\xE4\xB8\xAD";
  // The loop stops at 100011 bytes, the first multiple of 3 that reaches 100010. The kept text may
  // fall up to 3 bytes short of 100000, which leaves room to drop a character split by the cut.
  auto wide_cut = json::Value::parse(tool_result_content("c", "t", true, "", json::Value(wide)));
  EXPECT_EQ(wide_cut["truncated"], true);
  std::string kept = wide_cut["output"].get<std::string>();
  EXPECT_LE(kept.size(), 100000u);
  EXPECT_GE(kept.size(), 99997u);

  // Nested past the reader's depth: passed as text.
  std::string deep = std::string(130, '[') + std::string(130, ']');
  auto nested =
      json::Value::parse(tool_result_content("c", "t", true, "", json::Value::parse(deep)));
  // The input has no spaces, so the written form of the 130 nested arrays equals deep itself, and
  // the output is compared with that string rather than with an array.
  EXPECT_EQ(nested["output"], deep);
}

}  // namespace
}  // namespace kiv::runtime
