/*
 * Covers the two exchanges a `ProductHost` has with the host, transport and tool dispatch. The
 * first tests look at the pieces alone: the JSON params built from a request, and the classifiers
 * that turn a result into a typed outcome. The last test runs the whole path, where `send` and
 * `dispatch` queue a request on a shared `HostRpc` while a scripted thread records its callback,
 * matches it and hands the reply to the waiting caller. However a call ends there, its callback
 * must be gone from the shared registry.
 */
#include "kiv-core-app-server/product_host.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "base/json.h"

namespace kiv::core {
namespace {

using namespace std::chrono_literals;

TransportRequest transport_request() {
  TransportRequest r;
  r.origin = "https://api.example";
  r.product = "mail";
  r.environment = "desktop";
  r.principal = "u";
  r.operation = "single";
  r.resource = "acct";
  r.session_id = "kiv-1";
  r.epoch = 4;
  r.authorization = AuthorizationKind::byok;
  r.idempotency_key = "pmr-" + std::string(64, 'a');
  r.wire_path = "/chat/completions";
  r.body = json::Value::parse(R"({"model":"m","messages":[]})");
  r.response_mode = ResponseMode::sse;
  r.timeout_ms = 2000;
  r.attempt = 1;
  return r;
}

// Two of these values show up twice in the params: `dispatch_id` is also the callback's reference,
// and the scope's epoch is also the callback's epoch.
ToolDispatchRequest dispatch_request() {
  ToolDispatchRequest r;
  r.scope = ProductScope{"mail", "desktop", "u", "acct", 4};
  r.session_id = "kiv-1";
  r.call_id = "call_1";
  r.tool = "read_mail";
  r.dispatch_id = "kiv-d";
  r.arguments = json::Value::parse(R"({"id":7})");
  r.timeout_ms = 2000;
  return r;
}

TEST(ProductHost, TransportParams) {
  TransportRequest r = transport_request();
  std::string key = r.idempotency_key;
  EXPECT_EQ(transport_reference(r), key + ":attempt:1");
  // Keys are sorted at every level, so the string does not depend on the order in which they were
  // set: the body is given as model, messages and comes out as messages, model. Headers are
  // written as {} when there are none.
  EXPECT_EQ(json::write_sorted_compact(transport_params(r)),
            R"({"attempt":1,"callback":{"epoch":4,"reference":")" + key +
                R"(:attempt:1","session_id":"kiv-1"},"idempotency_key":")" + key +
                R"(","tag":{"authorization":"byok","environment":"desktop","epoch":4,)"
                R"("operation":"single","origin":"https://api.example","principal":"u",)"
                R"("product":"mail","resource":"acct","session_id":"kiv-1"},"timeout_ms":2000,)"
                R"("wire":{"body":{"messages":[],"model":"m"},"headers":{},)"
                R"("path":"/chat/completions","response_mode":"sse"}})");
  r.authorization = AuthorizationKind::managed;
  r.headers["anthropic-version"] = "2023-06-01";
  // A second attempt changes the callback's reference, from key:attempt:1 to key:attempt:2, while
  // the idempotency key stays. A late reply to the first attempt thus cannot match the second.
  r.attempt = 2;
  json::Value params = transport_params(r);
  EXPECT_EQ(params["tag"]["authorization"], "managed");
  EXPECT_EQ(params["wire"]["headers"]["anthropic-version"], "2023-06-01");
  EXPECT_EQ(params["callback"]["reference"], key + ":attempt:2");
  EXPECT_EQ(params["idempotency_key"], key);
}

TEST(ProductHost, ToolDispatchParams) {
  EXPECT_EQ(json::write_sorted_compact(tool_dispatch_params(dispatch_request())),
            R"({"arguments":{"id":7},"call_id":"call_1","callback":{"epoch":4,)"
            R"("reference":"kiv-d","session_id":"kiv-1"},"dispatch_id":"kiv-d",)"
            R"("scope":{"environment":"desktop","epoch":4,"principal":"u","product":"mail",)"
            R"("resource":"acct"},"session_id":"kiv-1","timeout_ms":2000,"tool":"read_mail"})");
}

// Flattens a reply to one line, so the tables can compare strings and a failure prints readably.
// What is none of the three alternatives reads "unanswered", which covers an unreadable result as
// well as a call without a reply.
std::string describe(const TransportReply& reply) {
  if (const auto* c = std::get_if<TransportComplete>(&reply))
    return "complete " + std::to_string(c->response.status) + " " +
           std::string(response_mode_name(c->response.response_mode)) + " " + c->response.body;
  if (const auto* p = std::get_if<TransportPendingUnknown>(&reply))
    return "pending " + p->request_ref;
  if (const auto* r = std::get_if<TransportRejected>(&reply))
    return "rejected " + provider_failure_text(r->failure);
  return "unanswered";
}

TEST(ProductHost, TransportOutcomes) {
  struct Case {
    std::string result;
    std::string expected;
  };
  // The response may be an object or an array in field order, as in [200,"sse","data: x"]. An
  // unknown member inside the response object spoils the result, while one beside it, such as
  // `callback`, does not. Outcome words are case-sensitive. In a rejection, a `retry_safe` that is
  // missing or not a JSON boolean counts as false, so "true" in quotes gives false; an unknown
  // reason such as "teapot" leaves the whole result unanswered.
  const std::vector<Case> cases = {
      {R"({"outcome":"complete","response":{"status":429,"response_mode":"json","body":"{}"}})",
       "complete 429 json {}"},
      {R"({"outcome":"complete","response":[200,"sse","data: x"],"callback":{}})",
       "complete 200 sse data: x"},
      {R"({"outcome":"complete","response":{"status":200,"response_mode":"json","body":"","x":1}})",
       "unanswered"},
      {R"({"outcome":"complete"})", "unanswered"},
      {R"({"outcome":"Complete","response":{"status":200,"response_mode":"json","body":""}})",
       "unanswered"},
      {R"({"outcome":"pending_unknown","request_ref":"ref-9"})", "pending ref-9"},
      {R"({"outcome":"pending_unknown"})", "unanswered"},
      {R"({"outcome":"rejected","reason":"rate_limited","retry_safe":true})",
       "rejected RateLimited { retry_safe: true }"},
      {R"({"outcome":"rejected","reason":"rate_limited","retry_safe":"true"})",
       "rejected RateLimited { retry_safe: false }"},
      {R"({"outcome":"rejected","reason":"server_error"})",
       "rejected ServerError { retry_safe: false }"},
      {R"({"outcome":"rejected","reason":"forbidden","retry_safe":true})", "rejected Forbidden"},
      {R"({"outcome":"rejected","reason":"teapot"})", "unanswered"},
      {R"({"outcome":"rejected"})", "unanswered"},
      {R"({"outcome":1})", "unanswered"},
      {R"("complete")", "unanswered"},
      {"null", "unanswered"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(classify_transport_result(json::Value::parse(c.result))), c.expected)
        << c.result;
}

std::string describe(const ToolDispatchResult& result) {
  if (const auto* s = std::get_if<ToolSucceeded>(&result))
    return "succeeded " + json::write_sorted_compact(s->result);
  if (const auto* f = std::get_if<ToolFailed>(&result)) return "failed [" + f->reason + "]";
  if (std::holds_alternative<ToolDenied>(result)) return "denied";
  return "unanswered";
}

TEST(ProductHost, ToolOutcomes) {
  struct Case {
    std::string result;
    std::string expected;
  };
  // Success without a result becomes JSON null. A failure keeps its reason even when that is
  // empty, but a missing or non-string one is replaced by a fixed text. A denial is recognised
  // with its reason left aside.
  const std::vector<Case> cases = {
      {R"({"outcome":"succeeded"})", "succeeded null"},
      {R"({"outcome":"succeeded","result":{"b":1,"a":[2]}})", R"(succeeded {"a":[2],"b":1})"},
      {R"({"outcome":"failed","reason":""})", "failed []"},
      {R"({"outcome":"failed","reason":"no such mail"})", "failed [no such mail]"},
      {R"({"outcome":"failed","reason":5})", "failed [domain tool failed]"},
      {R"({"outcome":"failed"})", "failed [domain tool failed]"},
      {R"({"outcome":"denied","reason":"policy"})", "denied"},
      {R"({"outcome":"Succeeded"})", "unanswered"},
      {R"({"result":1})", "unanswered"},
      {"[]", "unanswered"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(classify_tool_result(json::Value::parse(c.result))), c.expected) << c.result;
}

// Plays the loop's part: records the callback of each request whose call
// still waits, and answers it.
class ScriptedLoop {
 public:
  using Answer = std::function<std::optional<HostReply>(const Request&)>;
  // The constructor takes the one outbound receiver of `rpc`, so a `HostRpc` can serve a single
  // ScriptedLoop and its receiver must not have been taken before. `rpc` and `registry` are used
  // by reference on the thread and must outlive this object.
  ScriptedLoop(HostRpc& rpc, CallbackRegistry& registry, Answer answer)
      : outbound_(*rpc.take_outbound()), thread_([this, &rpc, &registry, answer] {
          while (!stop_) {
            // The short deadline brings the thread back to `stop_` when the queue is idle; with an
            // open-ended wait the destructor's join could hang.
            auto got = outbound_.recv_until(std::chrono::steady_clock::now() + 20ms);
            auto* request = std::get_if<Request>(&got);
            if (!request) continue;
            uint64_t id = uint64_t(std::get<int64_t>(request->id.value));
            // A call that has ended is no longer pending. Recording its callback now would leave
            // an entry that nobody comes back to remove.
            if (!rpc.is_pending(id)) continue;
            registry.record(id, (*request->params)["callback"]);
            seen.push_back(*request);
            auto reply = answer(*request);
            if (!reply) continue;
            // The callback is matched before the pending entry is taken. The other way round, a
            // mismatch would already have used up the caller's sender, and the call could not be
            // answered any more.
            if (registry.take_matching(id, (*request->params)["callback"]))
              if (auto waiting = rpc.take_pending(id)) waiting->send(std::move(*reply));
          }
        }) {}
  ~ScriptedLoop() {
    // The flag has to be raised before the join, and the join cannot be left out: destroying a
    // thread that is still joinable terminates the program.
    stop_ = true;
    thread_.join();
  }
  std::vector<Request> seen;

 private:
  std::atomic<bool> stop_{false};
  Receiver<Request> outbound_;
  // Declared last because it starts running in the initializer list and uses `seen`, `stop_` and
  // `outbound_`, which must be constructed by then.
  std::thread thread_;
};

TEST(ProductHost, ExchangesLeaveNoCallbackBehind) {
  auto rpc = std::make_shared<HostRpc>();
  auto registry = std::make_shared<CallbackRegistry>();
  int round = 0;
  // The answers go by the order of the calls below: a complete transport, a host error, a
  // successful tool, then silence. `round` is touched on the loop's thread alone.
  ScriptedLoop loop(*rpc, *registry, [&](const Request& request) -> std::optional<HostReply> {
    ++round;
    if (round == 1) {
      json::Value result = json::Value::parse(
          R"({"outcome":"complete","response":{"status":200,"response_mode":"sse","body":"b"}})");
      // Echoes the callback as a host would. The later rounds can do without it, since
      // ScriptedLoop matches against the request's own callback and not the reply's.
      result["callback"] = (*request.params)["callback"];
      return result;
    }
    if (round == 2) return HostError{-32602, "nope"};
    if (round == 3) return json::Value::parse(R"({"outcome":"succeeded","result":[1]})");
    return std::nullopt;  // never answered
  });
  ProductHost host(rpc, registry);
  CancelFlag cancel{false};

  TransportReply sent = host.send(transport_request(), cancel);
  EXPECT_EQ(describe(sent), "complete 200 sse b");
  EXPECT_EQ(registry->size(), 0u);

  // A host error is an answer on the wire, but for the caller it comes to the same as none.
  EXPECT_EQ(describe(host.send(transport_request(), cancel)), "unanswered");
  EXPECT_EQ(describe(host.dispatch(dispatch_request(), cancel)), "succeeded [1]");

  // This is the fourth request, which gets no answer. ScriptedLoop records its callback and does
  // not take it back, so the empty registry below shows that the `ProductHost` cleans up after its
  // own deadline.
  ToolDispatchRequest slow = dispatch_request();
  slow.timeout_ms = 50;
  EXPECT_EQ(describe(host.dispatch(slow, cancel)), "unanswered");
  EXPECT_EQ(registry->size(), 0u);

  ASSERT_GE(loop.seen.size(), 4u);
  EXPECT_EQ(loop.seen[0].method, "product/transport@send");
  EXPECT_EQ(loop.seen[2].method, "product/tool@dispatch");
  CancelFlag cancelled{true};
  EXPECT_EQ(describe(host.send(transport_request(), cancelled)), "unanswered");
}

}  // namespace
}  // namespace kiv::core
