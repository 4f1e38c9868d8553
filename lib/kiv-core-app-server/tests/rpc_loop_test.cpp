// The loop in-process, on pipes, with a small session runtime of the test's
// own: routing of the core's requests and the host's replies, worker replies
// and the loop's ends.
#include "kiv-core-app-server/rpc_loop.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "base/json.h"
#include "kiv-core-app-server/channel.h"

namespace kiv::core {
namespace {

using namespace std::chrono_literals;

// The flag is shared so that a running call can keep it after the map's lock is released and still
// see a later session/cancel.
struct FakeSession {
  uint64_t epoch = 0;
  std::shared_ptr<CancelFlag> cancel = std::make_shared<CancelFlag>(false);
};

// Sessions open with {"id", "epoch"}; a product call's params name the
// session, the epoch its callback carries and the timeout; the call
// dispatches one tool and answers with what came back.
class FakeRuntime : public SessionRuntime {
 public:
  // An id not seen before gets an entry through `operator[]`, whichever method names it. The lock
  // is needed because product calls look into the same map.
  GateOutcome handle_session_method(ProductContext&, std::string_view method,
                                    const std::optional<json::Value>& params) override {
    std::lock_guard lock(mutex_);
    std::string id = (*params)["id"].get<std::string>();
    // Opening sets the epoch and leaves the cancel flag as it is, so a cancelled session stays
    // cancelled when it is opened again under the same id.
    if (method == "session/open") sessions_[id].epoch = (*params)["epoch"].get<uint64_t>();
    if (method == "session/cancel") *sessions_[id].cancel = true;
    json::Value result = json::Value::object();
    result["session_id"] = id;
    return GateOutcome{std::move(result), false};
  }

  void handle_product_call(std::shared_ptr<ProductContext> context, Request request,
                           WorkerReply reply) override {
    const json::Value& p = *request.params;
    std::shared_ptr<CancelFlag> cancel;
    {
      // The lock covers the lookup alone. `dispatch` below blocks until an answer, a cancel or the
      // deadline, and meanwhile session/cancel and `with_open_session` must be able to take the
      // same mutex.
      std::lock_guard lock(mutex_);
      cancel = sessions_[p["session"].get<std::string>()].cancel;
    }
    ToolDispatchRequest dispatch;
    dispatch.scope = ProductScope{"mail", "desktop", "u", "acct", p["epoch"].get<uint64_t>()};
    dispatch.session_id = p["session"].get<std::string>();
    dispatch.call_id = "call-1";
    dispatch.tool = "read";
    dispatch.dispatch_id = p["dispatch"].get<std::string>();
    dispatch.arguments = json::Value::object();
    dispatch.timeout_ms = p["timeout_ms"].get<uint64_t>();
    ToolDispatchResult result = context->tool_host->dispatch(dispatch, *cancel);
    // A failed or denied dispatch reads "unanswered" here as well, so that word in a test does not
    // tell which of them happened.
    std::string outcome = "unanswered";
    if (const auto* s = std::get_if<ToolSucceeded>(&result))
      outcome = "succeeded " + json::write_sorted_compact(s->result);
    reply(Response{request.id, json::Value(outcome), std::nullopt, request.trace});
  }

  // Three conditions must hold: the session is known, it is not cancelled, and its epoch is the
  // one asked for. A call made under an older epoch is turned away even though the session is
  // open.
  bool with_open_session(std::string_view session_id, uint64_t epoch,
                         const std::function<void()>& record) override {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(std::string(session_id));
    if (it == sessions_.end() || it->second.cancel->load() || it->second.epoch != epoch)
      return false;
    // Runs under the lock, so the session cannot be cancelled or reopened between the check and
    // the record. In turn, `record` must not call back into this runtime, because the mutex is not
    // recursive.
    record();
    return true;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, FakeSession> sessions_;
};

class LoopFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // One pipe for each direction, seen from the core: the test writes to `in[1]` and the loop
    // reads `in[0]`; the loop writes to `out[1]` and the test reads `out[0]`.
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    to_core_ = in[1];
    from_core_ = out[0];
    core_out_ = out[1];
    core_in_ = in[0];
    auto context = build_mail_core_binding();
    ASSERT_TRUE(context.has_value());
    context_ = *context;
    // Set before the loop starts below, since its thread uses the same context.
    context_->runtime = std::make_shared<FakeRuntime>();
    auto [tx, rx] = make_channel<FrameOutcome>();
    frames_ = std::move(rx);
    // Moves the blocking reads to a thread of their own, so the tests can wait on a channel with a
    // deadline. The thread is detached and may outlive the fixture; it holds the descriptor number
    // and the sender by value and no `this`. The end of input or an error is passed on as the last
    // outcome.
    std::thread([fd = from_core_, tx = std::move(tx)] {
      FrameReader reader(fd);
      for (;;) {
        FrameOutcome outcome = reader.read_frame();
        bool last = !std::holds_alternative<std::string>(outcome);
        if (!tx.send(std::move(outcome)) || last) return;
      }
    }).detach();
    ended_ = std::async(std::launch::async,
                        [this] { return rpc_event_loop(context_, core_in_, core_out_); });
  }

  void TearDown() override {
    // Closing the write end is the end of input for the loop, so it returns even if the test did
    // not shut it down. After `close_input` the descriptor is -1, which prevents a second close.
    if (to_core_ >= 0) ::close(to_core_);
    if (ended_.valid()) ended_.wait_for(5s);
  }

  void send(const std::string& body) {
    std::string bytes = frame_bytes(body);
    // The frames here are small enough for the pipe to take in one write, so a short write counts
    // as a failure and is not continued.
    ASSERT_EQ(::write(to_core_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }

  void close_input() {
    ::close(to_core_);
    to_core_ = -1;
  }

  // The next frame the core writes, within two seconds.
  json::Value next() {
    auto got = frames_.recv_until(std::chrono::steady_clock::now() + 2s);
    auto* outcome = std::get_if<FrameOutcome>(&got);
    // A passed deadline, a closed channel and an outcome that is no frame all end here. The
    // failure is recorded and a null value returned, because ASSERT cannot be used in a function
    // that returns a value.
    if (!outcome || !std::holds_alternative<std::string>(*outcome)) {
      ADD_FAILURE() << "no frame from the core";
      return json::Value();
    }
    return json::Value::parse(std::get<std::string>(*outcome));
  }

  // True just when the wait ran out. An end of the core's output would arrive as an outcome and
  // give false, so this relies on `core_out_` staying open after the loop has returned.
  bool nothing_within(std::chrono::milliseconds wait) {
    auto got = frames_.recv_until(std::chrono::steady_clock::now() + wait);
    return std::holds_alternative<TimedOut>(got);
  }

  bool loop_ended_ok() {
    if (ended_.wait_for(3s) != std::future_status::ready) return false;
    // `get` empties the future, so a test can call this once; `TearDown` asks `valid` for the same
    // reason.
    return ended_.get().has_value();
  }

  void initialize() {
    json::Value manifest = json::Value::object();
    // The manifest repeats what the loaded pack says about itself, so these tests need no change
    // when the pack's version or digest does.
    const auto& pack = context_->binding.pack;
    manifest["profile"] = "mail";
    manifest["pack_id"] = pack.pack_id;
    manifest["version"] = pack.version;
    manifest["content_sha256"] = pack.content_sha256;
    manifest["core_contract"] = pack.core_contract;
    manifest["tool_contract"] = pack.tool_contract;
    json::Value request = json::Value::object();
    request["id"] = 1;
    request["method"] = "initialize";
    request["params"]["product_core"]["contract"] = "product-stdio/v2";
    request["params"]["product_core"]["profile"] = "mail";
    request["params"]["product_core"]["pack"] = manifest;
    send(json::write_ordered(request));
    json::Value reply = next();
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
  }

  void open_session(std::string_view id, uint64_t epoch) {
    send(R"({"id":2,"method":"session/open","params":{"id":")" + std::string(id) + R"(","epoch":)" +
         std::to_string(epoch) + "}}");
    json::Value reply = next();
    EXPECT_EQ(reply["result"]["session_id"], id);
    // The request carried no trace, so this one was made by the core. Replies to product calls
    // differ: without a trace in the request they have none.
    EXPECT_TRUE(reply["trace"].get<std::string>().starts_with("kiv-"));
  }

  // Builds the text of a call without sending it. The reply is recognised by its id, "c-" and the
  // dispatch name, so "d-1" gives "c-d-1". `extra` lands after the params at the top level of the
  // request and must bring its own leading comma.
  std::string call(std::string_view session, uint64_t epoch, std::string_view dispatch,
                   uint64_t timeout_ms, std::string_view extra = "") {
    return R"({"id":"c-)" + std::string(dispatch) + R"(","method":"tool/session","params":{)" +
           R"("session":")" + std::string(session) + R"(","epoch":)" + std::to_string(epoch) +
           R"(,"dispatch":")" + std::string(dispatch) + R"(","timeout_ms":)" +
           std::to_string(timeout_ms) + "}" + std::string(extra) + "}";
  }

  std::shared_ptr<ProductContext> context_;
  int to_core_ = -1, from_core_ = -1, core_in_ = -1, core_out_ = -1;
  Receiver<FrameOutcome> frames_;
  // Declared last and so destroyed first: the destructor of a future from `std::async` waits for
  // the thread, which still uses the context and the descriptors above.
  std::future<std::expected<void, LoopError>> ended_;
};

TEST_F(LoopFixture, HostReplyWithTheEchoedCallbackReachesTheCall) {
  initialize();
  open_session("s-1", 2);
  send(call("s-1", 2, "d-1", 5000, R"(,"trace":"t-9")"));
  json::Value request = next();
  // The id is a JSON number, and the first the core gives out; the replies below have to repeat it
  // in that form.
  EXPECT_EQ(request["id"], 1000000001);
  EXPECT_EQ(request["method"], "product/tool@dispatch");
  EXPECT_FALSE(request.contains("trace"));
  json::Value callback = request["params"]["callback"];
  EXPECT_EQ(callback, json::Value::parse(R"({"epoch":2,"reference":"d-1","session_id":"s-1"})"));

  // A String id, a missing callback and a callback of another reference are
  // all dropped; the matching reply gets through.
  send(R"({"id":"1000000001","result":{"outcome":"succeeded","result":0,"callback":)" +
       callback.dump() + "}}");
  send(R"({"id":1000000001,"result":{"outcome":"succeeded","result":1}})");
  send(R"({"id":1000000001,"result":{"outcome":"succeeded","result":2,"callback":)"
       R"({"epoch":2,"reference":"d-2","session_id":"s-1"}}})");
  send(R"({"id":1000000001,"result":{"outcome":"succeeded","result":3,"callback":)"
       R"({"session_id":"s-1","reference":"d-1","epoch":2}}})");
  json::Value reply = next();
  EXPECT_EQ(reply["id"], "c-d-1");
  // The four replies carry 0, 1, 2 and 3, so the value shows which of them got through: the last,
  // whose callback has the same members in another order.
  EXPECT_EQ(reply["result"], "succeeded 3");
  EXPECT_EQ(reply["trace"], "t-9");
  EXPECT_EQ(context_->callbacks->size(), 0u);
  send(R"({"id":9,"method":"shutdown"})");
  EXPECT_EQ(next()["result"]["ok"], true);
  EXPECT_TRUE(loop_ended_ok());
}

TEST_F(LoopFixture, ReplyWithoutCallbackLeavesTheCallToItsDeadline) {
  initialize();
  open_session("s-1", 2);
  send(call("s-1", 2, "d-1", 300));
  json::Value request = next();
  send(R"({"id":)" + request["id"].dump() + R"(,"result":{"outcome":"succeeded"}})");
  json::Value reply = next();
  // The reply above named the right id but no callback, so it was dropped and the call ran into
  // its 300 ms, well within the two seconds `next` waits.
  EXPECT_EQ(reply["result"], "unanswered");
  EXPECT_FALSE(reply.contains("trace"));
  // An error reply echoing the callback in its data is routed too.
  send(call("s-1", 2, "d-2", 5000));
  request = next();
  send(R"({"id":)" + request["id"].dump() +
       R"(,"error":{"code":-32602,"message":"m","data":{"callback":)" +
       request["params"]["callback"].dump() + "}}}");
  // The call has five seconds but `next` waits two, so this "unanswered" comes from the routed
  // error and not from the deadline.
  EXPECT_EQ(next()["result"], "unanswered");
  EXPECT_EQ(context_->callbacks->size(), 0u);
}

TEST_F(LoopFixture, RequestsOfCancelledOrStaleSessionsAreNeverWritten) {
  initialize();
  open_session("s-1", 2);
  send(R"({"id":3,"method":"session/cancel","params":{"id":"s-1"}})");
  // Reading the reply here makes sure the cancel has been handled before the call is sent.
  next();
  send(call("s-1", 2, "d-1", 300));
  // The call's only frame is its own reply: the request was dropped.
  json::Value reply = next();
  EXPECT_EQ(reply["id"], "c-d-1");
  EXPECT_EQ(reply["result"], "unanswered");

  open_session("s-2", 5);
  // The session is open at epoch 5, so a callback of epoch 4 is stale. If the request were
  // written, it would arrive before the call's own reply and the id check would fail.
  send(call("s-2", 4, "d-2", 300));
  reply = next();
  EXPECT_EQ(reply["id"], "c-d-2");
  // This session was not opened. The lookup in `handle_product_call` creates an entry with epoch
  // 0, which does not match the call's epoch 1, so `with_open_session` still refuses it.
  send(call("nobody", 1, "d-3", 300));
  EXPECT_EQ(next()["id"], "c-d-3");
}

TEST_F(LoopFixture, ShutdownWhileACallRuns) {
  initialize();
  open_session("s-1", 2);
  // The call may wait a minute for the host, far longer than the three seconds `loop_ended_ok`
  // allows, so the loop has to end without it.
  send(call("s-1", 2, "d-1", 60000));
  EXPECT_EQ(next()["method"], "product/tool@dispatch");
  send(R"({"id":9,"method":"shutdown"})");
  json::Value reply = next();
  EXPECT_EQ(reply["id"], 9);
  EXPECT_EQ(reply["result"]["ok"], true);
  EXPECT_TRUE(loop_ended_ok());
  // The abandoned call must not put a late reply behind the answer to the shutdown.
  EXPECT_TRUE(nothing_within(100ms));
}

TEST_F(LoopFixture, EndOfInputWhileACallRuns) {
  initialize();
  open_session("s-1", 2);
  send(call("s-1", 2, "d-1", 60000));
  EXPECT_EQ(next()["method"], "product/tool@dispatch");
  // End of input with a call still running is a regular end of the loop, not an error, and there
  // is no shutdown request to answer.
  close_input();
  EXPECT_TRUE(loop_ended_ok());
  EXPECT_TRUE(nothing_within(100ms));
}

TEST_F(LoopFixture, WorkerRepliesGoOutAsTheyFinish) {
  initialize();
  open_session("s-1", 2);
  // The host answers the later call first; its reply must not wait for the
  // earlier one. Deadlines far off, so only the answers decide the order.
  send(call("s-1", 2, "slow", 60000));
  // Each request is read before the next call goes out, so `slow` and `fast` cannot be mixed up.
  json::Value slow = next();
  send(call("s-1", 2, "fast", 60000));
  json::Value fast = next();
  EXPECT_EQ(slow["params"]["callback"]["reference"], "slow");
  EXPECT_EQ(fast["params"]["callback"]["reference"], "fast");
  // Sends back the request's own id and callback, both of which are needed for the reply to be
  // routed.
  auto answer = [&](const json::Value& request, int result) {
    send(R"({"id":)" + request["id"].dump() + R"(,"result":{"outcome":"succeeded","result":)" +
         std::to_string(result) + R"(,"callback":)" + request["params"]["callback"].dump() + "}}");
  };
  answer(fast, 1);
  json::Value first = next();
  EXPECT_EQ(first["id"], "c-fast");
  EXPECT_EQ(first["result"], "succeeded 1");
  answer(slow, 2);
  json::Value second = next();
  EXPECT_EQ(second["id"], "c-slow");
  EXPECT_EQ(second["result"], "succeeded 2");
}

TEST_F(LoopFixture, ProductCallBeforeInitializeIsRefusedByTheGate) {
  send(R"({"id":1,"method":"text/complete","params":{}})");
  json::Value reply = next();
  EXPECT_EQ(reply["error"]["data"]["reason"], "product initialization required exactly once");
  EXPECT_TRUE(reply["trace"].get<std::string>().starts_with("kiv-"));
  // The refusal is final: the loop returns although its input is still open, reports no error and
  // leaves the context closed, so a later initialize on it would come too late.
  EXPECT_TRUE(loop_ended_ok());
  EXPECT_EQ(product_context_is_closed(*context_), true);
}

}  // namespace
}  // namespace kiv::core
