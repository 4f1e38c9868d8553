/*
 * Drives run_product_call end to end with a scripted transport and dispatcher in place of the
 * host. The fixture registers two open sessions, one without tools and one with a single tool, and
 * each test sends a request through the table and inspects the response. Refusals must come back
 * before anything reaches the transport; successes and failures past that point must carry an
 * audit of the requests made. Replies have to be queued before the call, since the transport takes
 * them from the front one at a time.
 */
#include "kiv-core-runtime/product_call.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "kiv-core-runtime/session_runtime.h"
#include "runtime_fakes.h"

namespace kiv::runtime {
namespace {

using namespace testing;

class ProductCall : public ::testing::Test {
 protected:
  SessionFixture fx;
  core::ProductContext context;
  core::CallbackRegistry callbacks;
  SessionTable table;
  SharedSession session;
  SharedSession with_tools;

  void SetUp() override {
    session = fx.open(fx.params());
    ASSERT_TRUE(table.register_session(session, callbacks));
    auto p = fx.params();
    // A second resource makes this a separate scope, so the two sessions stay independent in the
    // table.
    p.scope.resource = "mailbox-2";
    // A schema of plain true accepts any arguments, so the tests need not care about their shape.
    p.tools.push_back({"search", "", json::Value(true)});
    with_tools = fx.open(p);
    ASSERT_TRUE(table.register_session(with_tools, callbacks));
  }

  // Builds params that pass every check for the given session, so that a case can break one thing
  // and know which rule answered.
  json::Value params(const SharedSession& s) const {
    return json::Value{{"session_id", s->session_id},
                       {"scope", core::product_scope_json(s->scope)},
                       {"source", "task"},
                       {"content", "hello"},
                       {"overlay", nullptr},
                       {"budget", json::Value::parse(R"({"context_tokens":100000,
                         "reserved_output_tokens":1000,"max_output_tokens":500,"l2_tokens":1000})")}};
  }

  core::Response call(std::string method, std::optional<json::Value> p) {
    // The fixed request id and trace let the tests check that both are echoed in the response.
    core::Request request{core::RequestId::number(7), std::move(method), std::move(p), "trace-1"};
    return run_product_call(context, table, request);
  }

  // Returns the reason of a refusal after checking that it is reported as invalid params, the
  // JSON-RPC code -32602. It gives an empty string when there is no error data, so a wrong
  // response fails the comparison instead of crashing.
  static std::string reason(const core::Response& r) {
    EXPECT_TRUE(r.error);
    if (!r.error || !r.error->data) return "";
    EXPECT_EQ(r.error->code, -32602);
    EXPECT_EQ(r.error->message, "invalid params");
    return (*r.error->data)["reason"].get<std::string>();
  }
};

// Each case spoils valid params in one way and names the reason expected. The cases follow the
// order of the checks: session id, shape of the params, source, budget, then the session lookup.
// Shape and value are separate refusals: 4294967296 does not fit 32 bits and is malformed, while a
// context of 1048577 reads well but is one above the limit and makes an invalid budget. A padded
// id of an open session is refused as a disagreement, a padded unknown id as an unknown session.
TEST_F(ProductCall, RefusalsInOrder) {
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
    const char* reason;
    const char* method = "text/complete";
  };
  const Case cases[] = {
      {"array params", [](json::Value& p) { p = json::Value::array({p["session_id"]}); },
       "session id must not be empty"},
      {"no session_id", [](json::Value& p) { p.erase("session_id"); },
       "session id must not be empty"},
      {"numeric session_id", [](json::Value& p) { p["session_id"] = 42; },
       "session id must not be empty"},
      {"blank session_id", [](json::Value& p) { p["session_id"] = "\xE3\x80\x80"; },
       "session id must not be empty"},
      {"unknown member", [](json::Value& p) { p["model"] = "x"; }, "malformed product call params"},
      {"overlay object", [](json::Value& p) { p["overlay"] = json::Value::object(); },
       "malformed product call params"},
      {"max output 2^32", [](json::Value& p) { p["budget"]["max_output_tokens"] = 4294967296ull; },
       "malformed product call params"},
      {"budget fraction", [](json::Value& p) { p["budget"]["l2_tokens"] = 1.5; },
       "malformed product call params"},
      {"budget member missing", [](json::Value& p) { p["budget"].erase("l2_tokens"); },
       "malformed product call params"},
      {"source", [](json::Value& p) { p["source"] = "Task"; },
       "context source must be task, retrieval or mail_data"},
      {"context 2^20+1", [](json::Value& p) { p["budget"]["context_tokens"] = 1048577; },
       "product call budget is invalid"},
      {"reserved equals context",
       [](json::Value& p) { p["budget"]["reserved_output_tokens"] = 100000; },
       "product call budget is invalid"},
      {"l2 zero", [](json::Value& p) { p["budget"]["l2_tokens"] = 0; },
       "product call budget is invalid"},
      {"other epoch", [](json::Value& p) { p["scope"]["epoch"] = 2; },
       "unknown or closed product session"},
      {"resource differs", [](json::Value& p) { p["scope"]["resource"] = "mailbox-X"; },
       "unknown or closed product session"},
      {"no tools", [](json::Value&) {}, "domain tool capability not granted for this operation",
       "tool/session"},
      {"spaced id",
       [](json::Value& p) { p["session_id"] = " " + p["session_id"].get<std::string>() + " "; },
       "product call params disagree on session id"},
      {"spaced unknown id", [](json::Value& p) { p["session_id"] = " kiv-nothing "; },
       "unknown or closed product session"},
  };
  for (const auto& c : cases) {
    // Fresh params for each case, so that one change cannot leak into the next.
    json::Value p = params(session);
    c.change(p);
    auto response = call(c.method, p);
    EXPECT_EQ(reason(response), c.reason) << c.name;
    // Stops the test here if there is no error data, because the lines below dereference it.
    ASSERT_TRUE(response.error && response.error->data) << c.name;
    EXPECT_EQ((*response.error->data)["audit"], json::Value::array()) << c.name;
    EXPECT_EQ((*response.error->data)["state"], "rejected") << c.name;
    EXPECT_EQ(response.trace, "trace-1");
  }
  // None of the refusals above may have cost a provider request.
  EXPECT_TRUE(fx.transport->sent.empty());
  EXPECT_EQ(reason(call("text/complete", std::nullopt)), "session id must not be empty");
}

TEST_F(ProductCall, BudgetForms) {
  // The array form lists context, reserved output, maximum output and l2 tokens in that order, and
  // needs exactly four members.
  EXPECT_TRUE(deserialize_budget(json::Value::parse("[4,2,1,1]")));
  EXPECT_FALSE(deserialize_budget(json::Value::parse("[4,2,1]")));
  EXPECT_FALSE(deserialize_budget(json::Value::parse("[4,2,1,1,1]")));
  EXPECT_FALSE(deserialize_budget(json::Value::parse("[4,2,-1,1]")));
  EXPECT_FALSE(deserialize_budget(json::Value::parse(R"("4")")));
  // The context may be at most 1048576, the reserve must be below the context, and the maximum
  // output may equal the reserve but not exceed it. So 500 of 500 passes, while a reserve of 499
  // for an output of 500 fails.
  EXPECT_TRUE(budget_is_valid({1048576, 500, 500, 1}));
  EXPECT_FALSE(budget_is_valid({1048577, 500, 500, 1}));
  EXPECT_FALSE(budget_is_valid({500, 500, 500, 1}));
  EXPECT_FALSE(budget_is_valid({1000, 499, 500, 1}));
}

TEST_F(ProductCall, CapabilitiesAreChecked) {
  context.domain_tool_capability = false;
  // This session does declare a tool, so the refusal comes from the capability switched off in the
  // context and not from an empty tool list.
  EXPECT_EQ(reason(call("tool/session", params(with_tools))),
            "domain tool capability not granted for this operation");
  context.text_capability = false;
  EXPECT_EQ(reason(call("text/complete", params(session))),
            "text capability not granted for this operation");
}

TEST_F(ProductCall, SuccessResultWithoutUsage) {
  // A negative prompt count makes the scripted reply carry no usage.
  fx.transport->replies.push_back(complete(200, chat_reply("Hi", "", -1)));
  json::Value p = params(session);
  // The same budget as in the default params, given in its array form.
  p["budget"] = json::Value::parse("[100000,1000,500,1000]");
  auto response = call("text/complete", p);
  ASSERT_TRUE(response.result) << (response.error ? response.error->data->dump() : "");
  EXPECT_EQ(response.id, core::RequestId::number(7));
  EXPECT_EQ(response.trace, "trace-1");
  const auto& r = *response.result;
  EXPECT_EQ(r["text"], "Hi");
  EXPECT_EQ(r["tool_rounds"], 0);
  EXPECT_EQ(r["tools"], json::Value::array());
  // Without reported usage the counts are left out of the result, not given as zero.
  EXPECT_FALSE(r.contains("prompt_tokens"));
  EXPECT_FALSE(r.contains("completion_tokens"));
  ASSERT_EQ(r["audit"].size(), 1u);
  // The audit refers to the request by the idempotency key that was sent, so the two can be
  // matched up; usage is absent here as well.
  EXPECT_EQ(json::write_sorted_compact(r["audit"][0]), R"({"kind":"model","reference":")" +
                                                           fx.transport->sent[0].idempotency_key +
                                                           R"(","state":"completed"})");
}

TEST_F(ProductCall, FailureCarriesStateAuditAndRequestRef) {
  // The host took the request but cannot say how it ended, so the call fails as pending_unknown
  // and passes on the host's own reference.
  fx.transport->replies.push_back(core::TransportPendingUnknown{"host-42"});
  auto response = call("text/complete", params(session));
  ASSERT_TRUE(response.error);
  EXPECT_EQ(json::write_sorted_compact(*response.error->data),
            R"({"audit":[{"kind":"model","reference":")" + fx.transport->sent[0].idempotency_key +
                R"(","state":"pending_unknown"}],"reason":"managed completion unconfirmed",)"
                R"("request_ref":"host-42","state":"pending_unknown"})");
  // The session stays open after a failed call.
  EXPECT_TRUE(table.find_call_session(session->session_id, session->scope));
}

TEST_F(ProductCall, ToolSessionResult) {
  // The first reply asks for a tool and the second closes the conversation with text, so the call
  // needs two provider requests.
  fx.transport->replies.push_back(complete(
      200,
      chat_reply("",
                 R"([{"id":"c1","type":"function","function":{"name":"search","arguments":"{}"}}])",
                 5, 1)));
  fx.transport->replies.push_back(complete(200, chat_reply("done", "", 7, 2)));
  // A denied tool does not fail the call: the model is asked again, and the tool is listed as not
  // succeeded.
  fx.dispatcher->results.emplace_back(std::in_place_type<core::ToolDenied>);
  auto response = call("tool/session", params(with_tools));
  ASSERT_TRUE(response.result);
  const auto& r = *response.result;
  // Both provider requests count as rounds, also the last one, which calls no tool.
  EXPECT_EQ(r["tool_rounds"], 2);
  // Usage is summed over the requests: 5 and 7 prompt tokens make 12, 1 and 2 completion tokens
  // make 3.
  EXPECT_EQ(r["prompt_tokens"], 12);
  EXPECT_EQ(r["completion_tokens"], 3);
  EXPECT_EQ(json::write_sorted_compact(r["tools"]),
            R"([{"call_id":"c1","succeeded":false,"tool":"search"}])");
  // The entries stand in the order of the work: model, tool, model.
  ASSERT_EQ(r["audit"].size(), 3u);
  EXPECT_EQ(r["audit"][1]["state"], "denied");
  EXPECT_EQ(json::write_sorted_compact(r["audit"][0]["usage"]),
            R"({"completion_tokens":1,"prompt_tokens":5,"total_tokens":6})");
}

}  // namespace
}  // namespace kiv::runtime
