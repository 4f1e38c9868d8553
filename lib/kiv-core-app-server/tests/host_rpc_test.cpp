/*
 * Exercises `call_host`, which puts a request on the outbound queue of a `HostRpc` and blocks
 * until a reply, a cancel, the deadline or a closed channel ends the wait. The test thread makes
 * the call; a helper thread or the test itself plays the host, reading the queue through the
 * receiver from `take_outbound`. Replies find their caller through the pending map, keyed by
 * request id, and an id has to be gone from that map once its call is over. The last two tests
 * need no `HostRpc`: they cover the callback registry and JSON equality.
 */
#include "kiv-core-app-server/host_rpc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/json.h"

namespace kiv::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

json::Value params_with(std::string_view reference) {
  json::Value params = json::Value::object();
  params["callback"] = make_host_callback("s-1", 2, reference);
  return params;
}

// `std::get` throws if the id holds another alternative, so a use of this helper also checks that
// the core's request ids are numbers.
uint64_t id_of(const Request& request) { return uint64_t(std::get<int64_t>(request.id.value)); }

TEST(HostRpc, IdsCountUpFromTheFirstAndRequestsAreQueued) {
  HostRpc rpc;
  auto outbound = rpc.take_outbound();
  ASSERT_TRUE(outbound.has_value());
  // The receiver can be taken once; the second take comes back empty, which keeps the queue to a
  // single consumer.
  EXPECT_FALSE(rpc.take_outbound().has_value());
  CancelFlag cancel{false};
  for (uint64_t expected : {kFirstHostRequestId, kFirstHostRequestId + 1}) {
    // A deadline of "now" has passed by the time the call waits, so it times out without a helper
    // thread. The request is queued all the same and is read back below.
    auto result = call_host(rpc, "product/tool@dispatch", params_with("r"), cancel, Clock::now());
    EXPECT_EQ(result, std::unexpected(std::string("IDE host response deadline exceeded")));
    auto queued = outbound->recv_until(Clock::now());
    ASSERT_TRUE(std::holds_alternative<Request>(queued));
    const Request& request = std::get<Request>(queued);
    EXPECT_EQ(id_of(request), expected);
    EXPECT_EQ(request.method, "product/tool@dispatch");
    EXPECT_FALSE(request.trace.has_value());
    // A timed-out call takes its own entry out of the pending map; otherwise a late reply would
    // still find a sender for it.
    EXPECT_FALSE(rpc.is_pending(expected));
  }
}

TEST(HostRpc, CancelledBeforeWaiting) {
  HostRpc rpc;
  auto outbound = rpc.take_outbound();
  CancelFlag cancel{true};
  auto start = Clock::now();
  auto result = call_host(rpc, "m", params_with("r"), cancel, Clock::now() + 10s);
  EXPECT_EQ(result, std::unexpected(std::string("turn cancelled while waiting for the IDE host")));
  EXPECT_LT(Clock::now() - start, 5s);  // far below the 10 s deadline, also on a loaded machine
  // The request was queued although the flag was set from the start. A consumer can therefore meet
  // requests whose call is already over, and `is_pending` tells them apart.
  EXPECT_TRUE(std::holds_alternative<Request>(outbound->recv_until(Clock::now())));
  EXPECT_FALSE(rpc.is_pending(kFirstHostRequestId));
}

TEST(HostRpc, CancelIsNoticedWithinASlice) {
  HostRpc rpc;
  auto outbound = rpc.take_outbound();
  CancelFlag cancel{false};
  // The flag is the one thing that changes here: no reply arrives and no channel closes. The call
  // has to look at the flag again while it waits, not just before.
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancel = true;
  });
  auto start = Clock::now();
  auto result = call_host(rpc, "m", params_with("r"), cancel, Clock::now() + 10s);
  canceller.join();
  EXPECT_EQ(result, std::unexpected(std::string("turn cancelled while waiting for the IDE host")));
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(HostRpc, DeadlineIsOneShortWait) {
  HostRpc rpc;
  auto outbound = rpc.take_outbound();
  CancelFlag cancel{false};
  auto start = Clock::now();
  auto result = call_host(rpc, "m", params_with("r"), cancel, start + 150ms);
  auto waited = Clock::now() - start;
  EXPECT_EQ(result, std::unexpected(std::string("IDE host response deadline exceeded")));
  // The lower bound catches a call that gives up early, the upper one a last slice that runs past
  // the deadline instead of being cut to what is left.
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 1s);
}

// Answers the first queued request through the pending map, as the loop does.
template <class F>
std::thread answer_first(HostRpc& rpc, Receiver<Request>& outbound, F reply) {
  // `rpc` and `outbound` are captured by reference, so the thread must be joined before either
  // goes away. `recv` has no deadline: without a queued request or a closed queue, the join would
  // hang.
  return std::thread([&rpc, &outbound, reply] {
    auto request = outbound.recv();
    if (!request) return;
    auto waiting = rpc.take_pending(id_of(*request));
    if (!waiting) return;
    reply(*waiting);
  });
}

TEST(HostRpc, RepliesReachTheCaller) {
  HostRpc rpc;
  auto outbound = rpc.take_outbound();
  CancelFlag cancel{false};

  std::thread host = answer_first(rpc, *outbound, [](Sender<HostReply>& to) {
    to.send(json::Value::parse(R"({"outcome":"denied","callback":{"x":1}})"));
  });
  auto result = call_host(rpc, "m", params_with("r"), cancel, Clock::now() + 5s);
  host.join();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ((*result)["outcome"], "denied");
  EXPECT_EQ((*result)["callback"]["x"], 1);

  host = answer_first(rpc, *outbound, [](Sender<HostReply>& to) {
    to.send(HostError{-32602, "no such tool"});
  });
  result = call_host(rpc, "m", params_with("r"), cancel, Clock::now() + 5s);
  host.join();
  EXPECT_EQ(result, std::unexpected(std::string("IDE host error -32602: no such tool")));

  // Dropping the taken sender without a send closes the reply channel, and the caller reports that
  // with its own text, not as a passed deadline.
  host = answer_first(rpc, *outbound, [](Sender<HostReply>& to) { to.reset(); });
  result = call_host(rpc, "m", params_with("r"), cancel, Clock::now() + 5s);
  host.join();
  EXPECT_EQ(result, std::unexpected(std::string("IDE host response channel closed")));
}

TEST(HostRpc, ClosedOutboundChannel) {
  HostRpc rpc;
  // Taking the receiver and dropping it at once leaves the queue without a consumer, so the send
  // itself fails. The pending entry must be undone on this path too.
  rpc.take_outbound().reset();
  CancelFlag cancel{false};
  auto result = call_host(rpc, "m", params_with("r"), cancel, Clock::now() + 5s);
  EXPECT_EQ(result, std::unexpected(std::string("IDE host request channel is closed")));
  EXPECT_FALSE(rpc.is_pending(kFirstHostRequestId));
}

TEST(HostRpc, CallbackRegistry) {
  CallbackRegistry registry;
  registry.record(1, make_host_callback("s", 1, "k:attempt:1"));
  registry.record(2, make_host_callback("s", 1, "k:attempt:1"));
  registry.record(3, make_host_callback("s", 1, "k:attempt:2"));
  registry.record(4, make_host_callback("t", 1, "d-1"));
  registry.record(5, json::Value("k:attempt:1"));
  // Forgetting goes by reference, so ids 1 and 2 both leave: 5 - 2 = 3. Id 5 stays, as its value
  // is a bare string and not an object with a `reference` member.
  forget_callbacks(registry, "k:attempt:1");
  EXPECT_EQ(registry.size(), 3u);
  EXPECT_FALSE(registry.take_matching(1, make_host_callback("s", 1, "k:attempt:1")));
  // Member order does not matter; the value does.
  EXPECT_FALSE(registry.take_matching(
      3, json::Value::parse(R"({"session_id":"s","epoch":2,"reference":"k:attempt:2"})")));
  EXPECT_TRUE(registry.take_matching(
      3, json::Value::parse(R"({"session_id":"s","reference":"k:attempt:2","epoch":1})")));
  // The mismatch with epoch 2 left entry 3 in place and the match then removed it, so 4 and 5
  // remain. Session "t" owns 4; the bare string under 5 belongs to no session.
  registry.forget_session("t");
  EXPECT_EQ(registry.size(), 1u);
}

TEST(HostRpc, JsonValueEquality) {
  auto eq = [](std::string_view a, std::string_view b) {
    return json_values_equal(json::Value::parse(a), json::Value::parse(b));
  };
  EXPECT_TRUE(eq(R"({"a":1,"b":[1,{"c":null}]})", R"({"b":[1,{"c":null}],"a":1})"));
  // Integers and floating-point numbers count as different values even where they are numerically
  // equal.
  EXPECT_FALSE(eq("1", "1.0"));
  EXPECT_FALSE(eq("1", "1e0"));
  EXPECT_FALSE(eq("[1,2]", "[2,1]"));
  EXPECT_FALSE(eq(R"({"a":1})", R"({"a":1,"b":1})"));
  // Both have the same 64-bit pattern, 2^64 - 1 when read as unsigned, so a comparison that casts
  // one side to the other's type would wrongly call them equal.
  EXPECT_FALSE(eq("-1", "18446744073709551615"));
  EXPECT_TRUE(eq("-5", "-5"));
  EXPECT_FALSE(eq(R"("1")", "1"));
}

}  // namespace
}  // namespace kiv::core
