// The real kiv-core-mail --stdio against a scripted host: the test answers
// the core's "product/transport@send" with recorded provider bodies and its
// "product/tool@dispatch" with tool results, and checks what the product
// calls end with.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "kiv-core-app-server/product_pack.h"

namespace {

using kiv::json::Value;
using Clock = std::chrono::steady_clock;

// Binary mode keeps the recorded bytes, line ends included, as they were. A missing or empty file
// fails the expectation but does not stop the test, which then goes on with an empty body.
std::string transcript(const std::string& name) {
  std::ifstream in(std::string(KIV_SOURCE_DIR) + "/lib/kiv-core-model/tests/transcripts/" + name,
                   std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << name;
  return text.str();
}

// The search resumes after the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: an empty string matches at every position and the loop would
// not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
  return text;
}

// One core process with pipes on standard input and output.
class CoreChild {
 public:
  // Both pipes are close-on-exec. dup2 clears that flag on descriptors 0 and 1, so these are the
  // pipe ends the core keeps after execv. If it inherited the write end of its own input, closing
  // to_core_ would never give it an end of file.
  CoreChild() {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // The child inherits the test's environment, which is how a variable set before this
    // constructor reaches the core. It leaves through _exit so that a failed execv does not run
    // the test program's exit handlers a second time.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      // The core's error line is discarded, so a core that stops early is seen only as an end of
      // file on its output, which next() reports as no frame.
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      char* argv[] = {const_cast<char*>(KIV_CORE_MAIL), const_cast<char*>("--stdio"), nullptr};
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent has just closed its copies of the child's ends. While it held the write end of
    // the output pipe, a read would not report end of file after the core exits.
    to_core_ = in[1];
    from_core_ = out[0];
  }

  // Closing the core's input is the request to end, so it has to come before the wait. A core that
  // has not ended after five seconds is killed and then reaped, so a hung core delays a test but
  // does not block it for good.
  ~CoreChild() {
    if (to_core_ >= 0) ::close(to_core_);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child still runs. The child's pid or an error both
    // end the loop.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      ::usleep(10000);
    }
    ::close(from_core_);
  }

  // The length counts the bytes of the body, not its characters. For the body {"id":1} the frame
  // is "Content-Length: 8", two CRLF pairs, then those 8 bytes.
  void send(const Value& message) {
    std::string body = kiv::json::write_sorted_compact(message);
    std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::size_t done = 0;
    // One write to a pipe may take only part of a large frame, so the rest is sent from where it
    // stopped.
    while (done < frame.size()) {
      ssize_t n = ::write(to_core_, frame.data() + done, frame.size() - done);
      // A fatal assertion leaves only send(). The caller goes on and will usually report a missing
      // reply as well.
      ASSERT_GT(n, 0);
      done += std::size_t(n);
    }
  }

  // The next frame body, or nothing within the time.
  std::optional<Value> next(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    // The deadline is fixed once, so a core that trickles bytes cannot extend the wait.
    auto deadline = Clock::now() + wait;
    for (;;) {
      // The buffer is tried before the pipe because one read can bring several frames, and poll
      // would not report bytes already taken out of the pipe.
      if (auto body = take_frame()) {
        auto value = kiv::json::parse_strict(*body);
        // A body that is not strict JSON is recorded as a failure and then treated as no frame,
        // although its bytes have already left the buffer.
        EXPECT_TRUE(value) << *body;
        if (value) return *value;
        return std::nullopt;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{from_core_, POLLIN, 0};
      // A timeout and a poll error both go round again, and the deadline check above ends the
      // loop. Each wait is at most 100 ms, or less when less time is left.
      if (::poll(&fd, 1, int(std::min<long>(left.count(), 100))) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(from_core_, chunk, sizeof chunk);
      // Zero means that the core has closed its output. Waiting longer could bring nothing, so
      // this returns at once and leaves any partial frame unread.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, std::size_t(n));
    }
  }

 private:
  // Cuts one whole frame from the front of the buffer, or leaves the buffer untouched if part of
  // it is still to come. With "Content-Length: 8" the blank line is found at 17, the body starts
  // at 21 and the frame ends at 29.
  std::optional<std::string> take_frame() {
    std::size_t end = buffer_.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    const std::string prefix = "Content-Length: ";
    // The length has to be the first header and directly at the front of the buffer. A stray byte
    // printed by the core between frames therefore shows up here.
    EXPECT_EQ(buffer_.compare(0, prefix.size(), prefix), 0);
    std::size_t length = std::stoul(buffer_.substr(prefix.size(), end - prefix.size()));
    // The header is parsed again on the next try, since nothing is remembered about a frame that
    // is only partly there.
    if (buffer_.size() < end + 4 + length) return std::nullopt;
    std::string body = buffer_.substr(end + 4, length);
    buffer_.erase(0, end + 4 + length);
    return body;
  }

  pid_t pid_ = -1;
  int to_core_ = -1;
  int from_core_ = -1;
  // Bytes read from the core but not yet returned. As whole frames are removed from the front, it
  // starts at a frame boundary.
  std::string buffer_;
};

// Builds the binding that initialize hands to the core. Pack id, version and digest are taken from
// the pack linked into the test, so a changed pack needs no edit here.
Value own_binding() {
  auto pack = kiv::core::pack_for_profile(kiv::core::ProductProfile::mail);
  EXPECT_TRUE(pack);
  Value manifest = {{"profile", "mail"},
                    {"pack_id", pack->pack_id},
                    {"version", pack->version},
                    {"content_sha256", pack->content_sha256},
                    {"core_contract", "product-stdio/v2"},
                    {"tool_contract", "product-host-tools/v2"}};
  return Value{{"contract", "product-stdio/v2"}, {"profile", "mail"}, {"pack", manifest}};
}

// Only the epoch varies. Scopes from two calls thus name the same product, environment, principal
// and resource, which is what lets a newer epoch supersede an older one in the tests below.
Value scope(std::uint64_t epoch = 1) {
  return Value{{"product", "mail"},
               {"environment", "test"},
               {"principal", "alice@example.test"},
               {"resource", "mailbox:inbox"},
               {"epoch", epoch}};
}

// The defaults leave ample room. Tests that want a refusal lower a single limit, either l2_tokens
// here or context_tokens in a budget of their own.
Value budget(std::uint64_t l2 = 4000) {
  return Value{{"context_tokens", 64000},
               {"reserved_output_tokens", 2000},
               {"max_output_tokens", 1000},
               {"l2_tokens", l2}};
}

// What the host answers one of the core's requests with; nothing leaves it
// unanswered.
using HostScript = std::function<std::optional<Value>(const Value& request)>;

// The outcome is "complete" for any HTTP status, 503 included: the host got an answer, and judging
// the status is left to the core. The callback is missing here because request() adds it.
Value complete(int status, const std::string& body, const std::string& mode) {
  return Value{{"outcome", "complete"},
               {"response", {{"status", status}, {"response_mode", mode}, {"body", body}}}};
}

// Each test gets a new fixture and with it a new core process, so ids, sessions and epochs do not
// carry over between tests. The core member is constructed before SetUp runs, and a failed
// initialize there keeps the test body from running.
class CoreProduct : public ::testing::Test {
 protected:
  CoreChild core;
  // Callbacks that send a message of their own while a call is running must take their id from
  // here too, or request() could mistake that reply for the one it waits for.
  std::int64_t next_id = 1;
  // request() only appends to this. A test that counts or indexes the requests of one call clears
  // it first.
  std::vector<Value> host_requests;  // every request the core sent, in order

  void SetUp() override {
    Value reply = request("initialize", Value{{"product_core", own_binding()}});
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
  }

  // Sends a request and serves the core's own requests until its reply comes.
  Value request(const std::string& method, const Value& params, const HostScript& host = {},
                const std::function<void(const Value&)>& on_host_request = {}) {
    std::int64_t id = next_id++;
    core.send(Value{{"id", id}, {"method", method}, {"params", params}});
    // The limit stops a core that keeps asking the host for something and never replies. Each
    // frame may itself take up to the ten seconds of next().
    for (int frames = 0; frames < 100; ++frames) {
      auto message = core.next();
      if (!message) {
        ADD_FAILURE() << "no reply to " << method;
        return Value();
      }
      // A message with a method is a request from the core; without one it is a reply to something
      // the test sent.
      if (message->contains("method")) {
        host_requests.push_back(*message);
        // This runs before the host script answers, so a test can slip in a cancel or a newer
        // session while the core is still waiting.
        if (on_host_request) on_host_request(*message);
        // An empty script leaves the request unanswered, which keeps the product call pending.
        std::optional<Value> result = host ? host(*message) : std::nullopt;
        if (result) {
          Value answer = *result;
          // The callback is echoed from the request being answered, so host scripts need not know
          // the session, epoch or attempt.
          answer["callback"] = (*message)["params"]["callback"];
          core.send(Value{{"id", (*message)["id"]}, {"result", answer}});
        }
        continue;
      }
      // A reply with another id, such as that of a cancel sent from on_host_request, is dropped
      // and the wait goes on.
      if ((*message)["id"] == id) return *message;
    }
    ADD_FAILURE() << "too many frames";
    return Value();
  }

  // Opens a session on the fixed test origin and gives its id. The epoch defaults to 1, the same
  // default as in call_params, so the two agree unless a test changes one of them.
  std::string open_session(const std::string& protocol, const std::string& mode,
                           Value tools = Value::array(), Value limits = Value::object(),
                           std::uint64_t epoch = 1) {
    Value params = {
        {"scope", scope(epoch)},
        {"origin", "https://ai.example.test"},
        {"provider", {{"protocol", protocol}, {"model", "test-model"}, {"response_mode", mode}}},
        {"authorization", "byok"},
        {"tools", tools},
        {"limits", limits}};
    Value reply = request("session/open", params);
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
    EXPECT_EQ(reply["result"]["epoch"], epoch);
    return reply["result"]["session_id"].get<std::string>();
  }

  // Parameters shared by the three product calls. The scope is sent again with each call and must
  // match that of the session.
  Value call_params(const std::string& session_id, const std::string& content, Value b = budget(),
                    std::uint64_t epoch = 1) {
    return Value{{"session_id", session_id},
                 {"scope", scope(epoch)},
                 {"source", "mail_data"},
                 {"content", content},
                 {"budget", b}};
  }

  // structured/complete, the provider answering `provider_reply`.
  Value structured_call(const std::string& session, const std::string& provider_reply) {
    // Every provider request gets the same 200 reply, so an unexpected repeat would be answered
    // too and can only be noticed through sends().
    return request("structured/complete", call_params(session, "Classify"),
                   [&](const Value&) { return complete(200, provider_reply, "json"); });
  }

  // Counts provider requests only, leaving tool dispatches out. Each comparison adds 0 or 1.
  std::size_t sends() const {
    std::size_t n = 0;
    for (const auto& r : host_requests) n += r["method"] == "product/transport@send";
    return n;
  }
};

// The default schema requires a query and caps limit at 10. A test can pass a stricter schema to
// make a recorded tool call invalid.
Value search_tool(const std::string& schema = R"({"type":"object","required":["query"],
    "properties":{"query":{"type":"string"},"limit":{"type":"integer","maximum":10}}})") {
  return Value::array({{{"name", "search_mail"},
                        {"description", "Search the mailbox"},
                        {"parameters_schema", Value::parse(schema)}}});
}

// Member order aside.
bool same(const Value& a, const Value& b) {
  return kiv::json::write_sorted_compact(a) == kiv::json::write_sorted_compact(b);
}

// Flattens the audit to a line such as "model:completed tool:failed ". Each entry ends with a
// blank, so the expected strings do too, and an empty audit gives an empty string.
std::string audit_states(const Value& audit) {
  std::string out;
  for (const auto& entry : audit)
    out += entry["kind"].get<std::string>() + ":" + entry["state"].get<std::string>() + " ";
  return out;
}

// Runs one plain completion per protocol and response mode in the same core, checking both the
// result and the single provider request behind it.
TEST_F(CoreProduct, TextCompletionPerProtocol) {
  struct Case {
    const char* protocol;
    const char* mode;
    std::string body;
    const char* text;
    int prompt, completion, total;
    const char* path;
  };
  // The expected total is prompt plus completion in each row, for example 19 + 6 = 25 and 25 + 15
  // = 40.
  const Case cases[] = {
      {"openai_chat", "sse", transcript("openai_chat/text.sse"), "Hello, world! 你好", 19, 6, 25,
       "/chat/completions"},
      {"openai_responses", "sse", transcript("openai_responses/text.sse"), "Hello there", 37, 11,
       48, "/responses"},
      {"anthropic_messages", "sse", transcript("anthropic_messages/text.sse"), "Hello, 世界!", 25,
       15, 40, "/messages"},
      {"openai_chat", "json",
       R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"Bonjour"},"finish_reason":"stop"}],"usage":{"prompt_tokens":30,"completion_tokens":2,"total_tokens":32}})",
       "Bonjour", 30, 2, 32, "/chat/completions"},
  };
  for (const auto& c : cases) {
    std::string session = open_session(c.protocol, c.mode);
    // Without this, index 0 below would still be the request of the first case.
    host_requests.clear();
    Value reply = request("text/complete", call_params(session, "Translate: hello"),
                          [&](const Value&) { return complete(200, c.body, c.mode); });
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    const Value& r = reply["result"];
    EXPECT_EQ(r["text"], c.text);
    EXPECT_EQ(r["prompt_tokens"], c.prompt);
    EXPECT_EQ(r["completion_tokens"], c.completion);
    EXPECT_EQ(r["tool_rounds"], 0);
    EXPECT_EQ(r["tools"], Value::array());

    ASSERT_EQ(host_requests.size(), 1u);
    const Value& sent = host_requests[0];
    EXPECT_EQ(sent["method"], "product/transport@send");
    const Value& p = sent["params"];
    std::string key = p["idempotency_key"].get<std::string>();
    // Four characters of prefix and 64 of digest make 68.
    EXPECT_EQ(key.size(), 68u);
    EXPECT_TRUE(key.starts_with("pmr-"));
    EXPECT_EQ(p["attempt"], 1);
    // The reference joins the key and the attempt number, so an answer is tied to one attempt in
    // one session and epoch.
    EXPECT_TRUE(
        same(p["callback"],
             Value{{"epoch", 1}, {"reference", key + ":attempt:1"}, {"session_id", session}}));
    EXPECT_EQ(p["tag"]["operation"], "single");
    EXPECT_EQ(p["tag"]["authorization"], "byok");
    EXPECT_EQ(p["tag"]["origin"], "https://ai.example.test");
    EXPECT_EQ(p["wire"]["path"], c.path);
    EXPECT_EQ(p["wire"]["response_mode"], c.mode);
    // The body must ask for a stream exactly when the session's response mode is sse.
    EXPECT_EQ(p["wire"]["body"]["stream"], std::string(c.mode) == "sse");
    EXPECT_EQ(p["timeout_ms"], 300000);

    // The audit entry refers to the request by its idempotency key, which is how a result can be
    // traced back to the request sent.
    Value expected_audit = Value::array({{{"kind", "model"},
                                          {"reference", key},
                                          {"state", "completed"},
                                          {"usage",
                                           {{"completion_tokens", c.completion},
                                            {"prompt_tokens", c.prompt},
                                            {"total_tokens", c.total}}}}});
    EXPECT_TRUE(same(r["audit"], expected_audit)) << c.protocol << r["audit"].dump();
  }
  // Request ids of the core's own requests count up from 1000000001 across sessions.
  EXPECT_EQ(host_requests[0]["id"], 1000000004);
}

// A provider reply of one JSON object with blanks around it.
const std::string kObjectReply =
    R"({"choices":[{"index":0,"message":{"role":"assistant","content":" {\"label\":\"invoice\"}\n"},"finish_reason":"stop"}]})";

// The reply must hold one JSON object. Blanks around it are accepted, and the text is returned
// with them, not trimmed or rewritten.
TEST_F(CoreProduct, StructuredCompletion) {
  std::string session = open_session("openai_chat", "json");
  Value reply = structured_call(session, kObjectReply);
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  EXPECT_EQ(reply["result"]["text"], " {\"label\":\"invoice\"}\n");
  // This provider reply carries no usage, and the token count is then left out instead of being
  // reported as zero.
  EXPECT_FALSE(reply["result"].contains("prompt_tokens"));
  EXPECT_EQ(audit_states(reply["result"]["audit"]), "model:completed ");

  // [1,2] is valid JSON but not an object. The call is rejected while its audit still says
  // completed, because the provider request itself succeeded.
  const std::string array_reply =
      R"({"choices":[{"index":0,"message":{"role":"assistant","content":"[1,2]"},"finish_reason":"stop"}]})";
  reply = structured_call(session, array_reply);
  ASSERT_TRUE(reply.contains("error"));
  EXPECT_EQ(reply["error"]["data"]["reason"], "structured output contract violated");
  EXPECT_EQ(reply["error"]["data"]["state"], "rejected");
  EXPECT_EQ(audit_states(reply["error"]["data"]["audit"]), "model:completed ");
}

// Plays a model that asks for a tool twice and then answers in text. The first tool call succeeds
// and the second fails, yet the session still ends with a result.
TEST_F(CoreProduct, ToolSessionWithTwoToolRounds) {
  std::string session = open_session("anthropic_messages", "sse", search_tool());
  const std::string first = transcript("anthropic_messages/tool_use.sse");
  // The second round replays the same recorded turn under a new call id, so the two calls can be
  // told apart in the results.
  const std::string second = replace_all(first, "toolu_01T", "toolu_02R");
  const std::string last = transcript("anthropic_messages/text.sse");
  int sends = 0;
  std::vector<Value> dispatched;
  Value reply = request(
      "tool/session", call_params(session, "Find the invoice"),
      [&](const Value& r) -> std::optional<Value> {
        if (r["method"] == "product/tool@dispatch") {
          dispatched.push_back(r["params"]);
          // The request has already been stored, so a size of 1 means the first dispatch.
          if (dispatched.size() == 1)
            return Value{{"outcome", "succeeded"}, {"result", {{"hits", Value::array({"m-7"})}}}};
          return Value{{"outcome", "failed"}, {"reason", "mailbox offline"}};
        }
        // Dispatches have returned above, so this counts provider requests only: the first two get
        // a tool call, later ones the closing text.
        ++sends;
        return complete(200, sends == 1 ? first : sends == 2 ? second : last, "sse");
      });
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  const Value& r = reply["result"];
  EXPECT_EQ(r["text"], "Hello, 世界!");
  // Three, not two: the closing request that calls no tool is counted as well.
  EXPECT_EQ(r["tool_rounds"], 3);
  // Usage is summed over the three provider requests: 969 prompt tokens here and 193 completion
  // tokens below.
  EXPECT_EQ(r["prompt_tokens"], 472 + 472 + 25);
  EXPECT_EQ(r["completion_tokens"], 89 + 89 + 15);
  EXPECT_EQ(kiv::json::write_sorted_compact(r["tools"]),
            R"([{"call_id":"toolu_01T","succeeded":true,"tool":"search_mail"},)"
            R"({"call_id":"toolu_02R","succeeded":false,"tool":"search_mail"}])");
  EXPECT_EQ(audit_states(r["audit"]),
            "model:completed tool:succeeded model:completed tool:failed model:completed ");

  ASSERT_EQ(dispatched.size(), 2u);
  const Value& d = dispatched[0];
  EXPECT_EQ(d["tool"], "search_mail");
  EXPECT_EQ(d["call_id"], "toolu_01T");
  EXPECT_TRUE(same(d["arguments"], Value{{"query", "invoice"}, {"limit", 5}}));
  EXPECT_TRUE(same(d["scope"], scope()));
  EXPECT_EQ(d["callback"]["reference"], d["dispatch_id"]);
  // The audit alternates model and tool entries, so index 1 is the first dispatch.
  EXPECT_EQ(r["audit"][1]["reference"], d["dispatch_id"]);
  EXPECT_NE(d["dispatch_id"], dispatched[1]["dispatch_id"]);

  // The last provider request carries both tool results back to the model.
  Value last_send;
  for (const auto& h : host_requests)
    if (h["method"] == "product/transport@send") last_send = h;
  // A tool result travels as JSON text inside a string, so its quotes are escaped once more in the
  // serialised body. The raw literals below therefore contain the backslashes.
  std::string body = kiv::json::write_sorted_compact(last_send["params"]["wire"]["body"]);
  EXPECT_NE(body.find(R"("tool_use_id":"toolu_01T")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"(\"output\":{\"hits\":[\"m-7\"]})"), std::string::npos) << body;
  EXPECT_NE(body.find(R"(\"error\":\"mailbox offline\")"), std::string::npos) << body;
  EXPECT_EQ(last_send["params"]["tag"]["operation"], "tool_session");
  EXPECT_EQ(last_send["params"]["wire"]["headers"]["anthropic-version"], "2023-06-01");
}

// The stricter schema caps limit at 3, and the recorded tool call breaks it. The call must end as
// rejected without the host ever seeing a dispatch.
TEST_F(CoreProduct, ToolArgumentsThatFailTheSchemaAreNotDispatched) {
  std::string session = open_session(
      "openai_chat", "sse",
      search_tool(R"({"type":"object","properties":{"limit":{"type":"integer","maximum":3}}})"));
  Value reply = request("tool/session", call_params(session, "Find"), [&](const Value& r) {
    EXPECT_EQ(r["method"], "product/transport@send");
    return std::optional<Value>(complete(200, transcript("openai_chat/tool_calls.sse"), "sse"));
  });
  ASSERT_TRUE(reply.contains("error")) << reply.dump();
  EXPECT_EQ(reply["error"]["data"]["reason"],
            "domain tool is ungranted or arguments violate schema");
  EXPECT_EQ(reply["error"]["data"]["state"], "rejected");
  EXPECT_EQ(audit_states(reply["error"]["data"]["audit"]), "model:completed ");
  EXPECT_EQ(host_requests.size(), 1u);
}

// The host script is empty, so the provider request stays open while the callback sends the
// cancel. The running call must then end without waiting for the host.
TEST_F(CoreProduct, CancelDuringAPendingHostCall) {
  std::string session = open_session("openai_chat", "json");
  std::int64_t cancel_id = 0;
  Value reply = request("text/complete", call_params(session, "Summarise"), {}, [&](const Value&) {
    cancel_id = next_id++;
    core.send(Value{{"id", cancel_id},
                    {"method", "session/cancel"},
                    {"params", {{"session_id", session}, {"scope", scope()}}}});
  });
  // The cancel's own reply may come first; the product call's is the one returned.
  ASSERT_TRUE(reply.contains("error")) << reply.dump();
  EXPECT_EQ(reply["error"]["data"]["reason"], "product call cancelled");
  EXPECT_EQ(reply["error"]["data"]["state"], "cancelled");
  // A cancelled call offers no request_ref, unlike the pending_unknown outcomes in StatusTable.
  EXPECT_FALSE(reply["error"]["data"].contains("request_ref"));
  // The host never answered, so whether the provider did the work is unknown, and the audit says
  // so even though the call itself is cancelled.
  EXPECT_EQ(audit_states(reply["error"]["data"]["audit"]), "model:pending_unknown ");

  // The session is gone: a second cancel and a new call are refused.
  Value again = request("session/cancel", Value{{"session_id", session}, {"scope", scope()}});
  EXPECT_EQ(again["error"]["data"]["reason"], "unknown or closed product session");
  Value call = request("text/complete", call_params(session, "x"));
  EXPECT_EQ(call["error"]["data"]["reason"], "unknown or closed product session");
}

// Opening epoch 2 on the same scope while a call of epoch 1 waits for the host must cancel that
// call, with no explicit cancel sent.
TEST_F(CoreProduct, NewerEpochSupersedesARunningCall) {
  std::string session = open_session("openai_chat", "json");
  Value newer;
  Value late_answer;
  Value reply =
      request("text/complete", call_params(session, "Summarise"), {}, [&](const Value& sent) {
        // Keeps the core's request, whose id and callback are needed to answer it after it was
        // abandoned.
        late_answer = sent;
        Value params = {
            {"scope", scope(2)},
            {"origin", "https://ai.example.test"},
            {"provider",
             {{"protocol", "openai_chat"}, {"model", "test-model"}, {"response_mode", "json"}}},
            {"authorization", "managed"}};
        core.send(Value{{"id", next_id++}, {"method", "session/open"}, {"params", params}});
      });
  ASSERT_TRUE(reply.contains("error")) << reply.dump();
  EXPECT_EQ(reply["error"]["data"]["state"], "cancelled");

  // An answer to the abandoned request is dropped; the core goes on serving.
  Value answer = complete(200, "{}", "json");
  // The late answer carries the right id and callback, so it is dropped because its call has ended
  // and not because it is malformed.
  answer["callback"] = late_answer["params"]["callback"];
  core.send(Value{{"id", late_answer["id"]}, {"result", answer}});
  // Any reply here shows that the core survived the late answer; this one also shows that the old
  // session went away with its epoch.
  Value close = request("session/close", Value{{"session_id", session}, {"scope", scope(1)}});
  EXPECT_EQ(close["error"]["data"]["reason"], "unknown or closed product session");
}

// Maps provider statuses to the outcome of the call. Only 401 is tried again, and only once; 408
// and 503 leave open whether the provider completed the work, so they end as pending_unknown
// instead of rejected.
TEST_F(CoreProduct, StatusTable) {
  struct Case {
    std::vector<int> statuses;  // one per attempt
    const char* reason;
    const char* state;
    const char* audit;
  };
  const Case cases[] = {
      {{401, 200}, nullptr, nullptr, "model:rejected model:completed "},
      {{401, 401}, "auth refresh limit reached", "rejected", "model:rejected model:rejected "},
      {{402}, "managed transport rejected: InsufficientBalance", "rejected", "model:rejected "},
      {{403}, "managed transport rejected: Forbidden", "rejected", "model:rejected "},
      {{429},
       "managed transport rejected: RateLimited { retry_safe: false }",
       "rejected",
       "model:rejected "},
      {{302}, "managed transport rejected: OriginViolation", "rejected", "model:rejected "},
      {{408}, "managed completion unconfirmed", "pending_unknown", "model:pending_unknown "},
      {{503}, "managed completion unconfirmed", "pending_unknown", "model:pending_unknown "},
      {{404}, "managed transport rejected: InvalidRequest", "rejected", "model:rejected "},
  };
  const std::string ok =
      R"({"choices":[{"index":0,"message":{"role":"assistant","content":"fine"},"finish_reason":"stop"}]})";
  // One session serves every row, so the test also relies on a refused call leaving its session
  // usable.
  std::string session = open_session("openai_chat", "json");
  for (const auto& c : cases) {
    host_requests.clear();
    std::size_t attempt = 0;
    Value reply = request("text/complete", call_params(session, "Hello"), [&](const Value&) {
      // at() throws if the core makes more attempts than the row lists, so an unplanned retry
      // fails the test.
      int status = c.statuses.at(attempt++);
      return std::optional<Value>(complete(status, status == 200 ? ok : "{}", "json"));
    });
    std::string label = std::to_string(c.statuses[0]);
    EXPECT_EQ(host_requests.size(), c.statuses.size()) << label;
    for (std::size_t i = 0; i < host_requests.size(); ++i) {
      // Attempts count from 1 while the idempotency key stays the same, so a provider can
      // recognise the repeat.
      EXPECT_EQ(host_requests[i]["params"]["attempt"], i + 1);
      EXPECT_EQ(host_requests[i]["params"]["idempotency_key"],
                host_requests[0]["params"]["idempotency_key"]);
    }
    // A row without a reason expects success, and its audit is then found in the result instead of
    // the error data.
    const Value& outcome = c.reason ? reply["error"]["data"] : reply["result"];
    ASSERT_TRUE(outcome.is_object()) << reply.dump();
    EXPECT_EQ(audit_states(outcome["audit"]), c.audit) << label;
    if (!c.reason) {
      EXPECT_EQ(reply["result"]["text"], "fine");
      continue;
    }
    EXPECT_EQ(outcome["reason"], c.reason) << label;
    EXPECT_EQ(outcome["state"], c.state) << label;
    // Only an unconfirmed request gives the host a reference to follow up, and it equals the
    // idempotency key.
    if (std::string(c.state) == "pending_unknown")
      EXPECT_EQ(outcome["request_ref"], host_requests[0]["params"]["idempotency_key"]);
    else
      EXPECT_FALSE(outcome.contains("request_ref"));
  }
}

// Limits and overlays must be checked before the provider is contacted, so each host script here
// fails the test if it is called at all.
TEST_F(CoreProduct, BudgetFailuresBeforeAnyRequest) {
  std::string session = open_session("openai_chat", "json");
  struct Case {
    Value params;
    const char* reason;
  };
  // Even empty content is refused when only 7 l2 tokens are allowed.
  Value small_l2 = call_params(session, "", budget(7));
  // Of 2100 context tokens, 2000 are reserved for output, which leaves 100 for the prompt.
  Value no_room = call_params(session, "Hello",
                              Value{{"context_tokens", 2100},
                                    {"reserved_output_tokens", 2000},
                                    {"max_output_tokens", 1000},
                                    {"l2_tokens", 4000}});
  Value bad_overlay = call_params(session, "Hello");
  // The overlay is passed as JSON text, not as a nested object.
  bad_overlay["overlay"] = R"({"tone":"loud"})";
  const Case cases[] = {
      {small_l2, "product pack rejected: ContextTooLarge"},
      {no_room, "product pack rejected: PromptTooLarge"},
      {bad_overlay, "product pack rejected: InvalidOverlay"},
  };
  for (const auto& c : cases) {
    Value reply = request("text/complete", c.params, [](const Value&) {
      ADD_FAILURE() << "a request was sent";
      return std::optional<Value>();
    });
    EXPECT_EQ(reply["error"]["data"]["reason"], c.reason);
    // No request was made, so there is nothing to audit.
    EXPECT_EQ(reply["error"]["data"]["audit"], Value::array());
  }
  Value overlay = call_params(session, "Hello");
  // The refusal is OutputConflict and not InvalidOverlay: the clash is between markdown output and
  // a call that must return a JSON object.
  overlay["overlay"] = R"({"output_format":"markdown"})";
  Value reply = request("structured/complete", overlay, [](const Value&) {
    ADD_FAILURE() << "a request was sent";
    return std::optional<Value>();
  });
  EXPECT_EQ(reply["error"]["data"]["reason"], "product pack rejected: OutputConflict");
  EXPECT_TRUE(host_requests.empty());
}

// Changes one set of parameters step by step, first through the refusals and then through epochs
// 5, 4 and 6. The order matters, since each accepted epoch decides what the next open may do.
TEST_F(CoreProduct, SessionOpenRefusalsAndEpochFence) {
  Value params = {
      {"scope", scope(5)},
      {"origin", "https://ai.example.test/v1"},
      {"provider", {{"protocol", "openai_chat"}, {"model", "m"}, {"response_mode", "json"}}},
      {"authorization", "managed"}};
  Value reply = request("session/open", params);
  // The whole data object is compared: a refused open has a reason but no state or audit, as no
  // product call ran.
  EXPECT_EQ(reply["error"]["data"], (Value{{"reason", "target resource outside session scope"}}));
  params["origin"] = "ftp://ai.example.test";
  EXPECT_EQ(request("session/open", params)["error"]["data"]["reason"],
            "session origin must be an http(s) URL");
  // A bare trailing slash is accepted as an origin, while the path /v1 above was not. The extra
  // member is now the only thing wrong.
  params["origin"] = "https://ai.example.test/";
  params["extra"] = 1;
  EXPECT_EQ(request("session/open", params)["error"]["data"]["reason"],
            "malformed session/open params");
  params.erase("extra");
  reply = request("session/open", params);
  ASSERT_TRUE(reply.contains("result"));
  EXPECT_EQ(kiv::json::write_sorted_compact(reply["result"]["surface"]),
            R"({"embedding":false,"structured_json":true,"text":true,"tool_session":true})");
  std::string old_id = reply["result"]["session_id"].get<std::string>();

  // Epoch 5 is already open for this scope, so 4 is stale.
  params["scope"] = scope(4);
  EXPECT_EQ(request("session/open", params)["error"]["data"]["reason"],
            "stale scope epoch; late result dropped");
  params["scope"] = scope(6);
  ASSERT_TRUE(request("session/open", params).contains("result"));
  // The old session is named with its own scope and epoch, so the refusal comes from epoch 6
  // having replaced it and not from a mismatch.
  Value close = request("session/close", Value{{"session_id", old_id}, {"scope", scope(5)}});
  EXPECT_EQ(close["error"]["data"]["reason"], "unknown or closed product session");
}

// OpenSSL's configuration is a FIFO nobody writes, from before the core
// starts: a core that set up OpenSSL's providers would stay in its open().
// A model request's idempotency key is a digest too, and must not set
// them up either.
class CoreProductWithoutOpenSslConfiguration : public CoreProduct {
 protected:
  // This must happen at suite level: the core is started by a fixture member's constructor, before
  // SetUp runs, and takes its environment from the test at that moment.
  static void SetUpTestSuite() {
    // mkdtemp replaces the six X characters in place, so dir_ holds the real path afterwards.
    dir_ = (std::filesystem::temp_directory_path() / "kiv-core-conf-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir_.data()), nullptr);
    const std::string fifo = dir_ + "/openssl.cnf";
    // Opening a FIFO for reading blocks until a writer appears. A core that read this
    // configuration would hang, and the test would see a missing reply.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::setenv("OPENSSL_CONF", fifo.c_str(), 1), 0);
  }
  static void TearDownTestSuite() {
    ::unsetenv("OPENSSL_CONF");
    std::filesystem::remove_all(dir_);
  }
  // Static because the suite-level functions run without a fixture object.
  static inline std::string dir_;
};

// Covers the whole path from initialize through session/open to a keyed provider request. A
// structured call is used, so the reply is checked as JSON as well.
TEST_F(CoreProductWithoutOpenSslConfiguration, ModelRequestIsKeyedAndAnswered) {
  Value reply = structured_call(open_session("openai_chat", "json"), kObjectReply);
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  EXPECT_EQ(reply["result"]["text"], " {\"label\":\"invoice\"}\n");
  // Exactly one send shows that the key below belongs to the request that was answered.
  ASSERT_EQ(sends(), 1u);
  const std::string key = host_requests[0]["params"]["idempotency_key"].get<std::string>();
  EXPECT_TRUE(key.starts_with("pmr-") && key.size() == 4 + 64) << key;
}

}  // namespace
