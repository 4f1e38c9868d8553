// Framed calls and the core's requests over a pair of pipes, with the test
// playing the core: replies, skipped frames, requests answered in between,
// and the checks that bind a request to the session.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "mail-ai/corehost/requests.h"
#include "mail-ai/corehost/wire.h"
#include "mail-ai/tests/corehost/core_host_support.h"
#include "platform/process.h"

namespace kiv::ai {
namespace {

using json::Value;

// The core's end of the pipes.
struct PlayedCore {
  // The host sees end of input once to_host is reset, which is how the tests play a core that
  // exits.
  platform::UniqueFd from_host;
  platform::UniqueFd to_host;
  // The lambda keeps a pointer to this object, so a PlayedCore has to stay where it was built; a
  // moved one would read through the old address. A read of zero bytes is passed on as size 0, the
  // end of input.
  FrameReader reader{[this](std::span<char> into) -> std::expected<std::size_t, std::string> {
    const ssize_t n = ::read(from_host.get(), into.data(), into.size());
    if (n < 0) return std::unexpected("read failed");
    return static_cast<std::size_t>(n);
  }};

  // Blocks until the host has written a whole frame. If no header can be read, the text "closed"
  // stands in for the frame.
  Value next() {
    auto length = reader.read_header();
    if (!length) return Value("closed");
    return *json::parse_strict(*reader.read_body(*length));
  }
  // Writes bytes with no framing added, so that a row can send a malformed header or a body
  // shorter than announced.
  void raw(std::string_view bytes) { (void)platform::write_all_fd(to_host.get(), bytes); }
  // The length counts the bytes of the serialized body, not its characters: {"id":1} goes out
  // under "Content-Length: 8".
  void send(const Value& v) {
    const std::string body = json::write_sorted_compact(v);
    raw("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
};

struct Pipes {
  CoreConnectionPtr connection = std::make_unique<CoreConnection>();
  PlayedCore core;

  // The two pipes are crossed: what the connection's writer puts into to_core comes out at
  // core.from_host, and core.to_host feeds the connection's reader_fd. Each of the four
  // descriptors gets exactly one UniqueFd as owner.
  Pipes() {
    int to_core[2], from_core[2];
    EXPECT_EQ(::pipe2(to_core, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from_core, O_CLOEXEC), 0);
    connection->writer.reset(to_core[1]);
    connection->reader_fd.reset(from_core[0]);
    core.from_host.reset(to_core[0]);
    core.to_host.reset(from_core[1]);
  }
};

// Runs the call while `play` acts as the core, and returns the call's result.
std::expected<Value, std::string> call_with(Pipes& pipes, std::function<void(PlayedCore&)> play,
                                            DomainDispatcher* dispatcher = nullptr) {
  // core_call waits for a reply, so the core has to play on a second thread; on one thread the
  // call would wait for an answer nobody is there to write.
  std::thread core([&] { play(pipes.core); });
  NoDomainDispatcher none;
  auto result = core_call(*pipes.connection, "text/complete", Value{{"session_id", "s"}},
                          dispatcher ? *dispatcher : none);
  // Joining before the return matters twice: a joinable std::thread ends the process when
  // destroyed, and callers read variables that `play` filled in, such as `seen` and `answer`,
  // right after this function returns.
  core.join();
  return result;
}

TEST(CoreCall, ReplyTable) {
  struct Case {
    const char* what;
    std::function<void(PlayedCore&)> play;
    std::string expected;  // "ok:<json>" or "err:<text>"
  };
  // A reply without "result" counts as success with null, while an "error" member makes the call
  // fail even when its value is null. An error object comes back as its sorted compact JSON text.
  const Case cases[] = {
      {"result",
       [](PlayedCore& c) {
         c.send({{"id", c.next()["id"]}, {"result", {{"text", "hi"}}}});
       },
       R"(ok:{"text":"hi"})"},
      {"no result",
       [](PlayedCore& c) {
         c.send({{"id", c.next()["id"]}});
       },
       "ok:null"},
      {"error null",
       [](PlayedCore& c) {
         c.send({{"id", c.next()["id"]}, {"error", nullptr}});
       },
       "err:null"},
      {"error object",
       [](PlayedCore& c) {
         c.send({{"id", c.next()["id"]},
                 {"error", {{"code", -1}, {"data", {{"state", "rejected"}}}}}});
       },
       R"(err:{"code":-1,"data":{"state":"rejected"}})"},
      {"id as text skipped",
       [](PlayedCore& c) {
         // Five frames come before the real reply and must not end the call: the right id as text,
         // a notification without an id, an array, an empty object, and an unknown id. The last
         // frame carries the numeric id that was sent, so the result is 3 and not 1 or 2.
         const Value id = c.next()["id"];
         c.send({{"id", std::to_string(id.get<std::uint64_t>())}, {"result", 1}});
         c.send({{"method", "note"}, {"params", nullptr}});
         c.send(Value::array({1, 2}));
         c.send(Value::object());
         c.send({{"id", 999}, {"result", 2}});
         c.send({{"id", id}, {"result", 3}});
       },
       "ok:3"},
      {"closed",
       [](PlayedCore& c) {
         (void)c.next();
         // The pipe closes between frames here, which reads as "core closed"; in the "cut body"
         // row it closes inside a body and gives a different text.
         c.to_host.reset();
       },
       "err:read: core closed"},
      {"no length",
       [](PlayedCore& c) {
         (void)c.next();
         // The space before the colon keeps the line from counting as a Content-Length header, so
         // the frame has no length although a number is there.
         c.raw("Content-Length : 2\r\n\r\n{}");
       },
       "err:read: no length"},
      {"empty body",
       [](PlayedCore& c) {
         (void)c.next();
         // Zero is accepted as a length. The failure comes one step later, when the empty body is
         // parsed as JSON, hence "frame json" and not "read".
         c.raw("Content-Length: 0\r\n\r\n");
       },
       "err:frame json: "},
      {"garbage body",
       [](PlayedCore& c) {
         (void)c.next();
         c.raw("Content-Length: 3\r\n\r\n{x}");
       },
       "err:frame json: "},
      {"cut body",
       [](PlayedCore& c) {
         (void)c.next();
         c.raw("Content-Length: 9\r\n\r\n{}");
         // Nine bytes are announced and two are sent. Without this close the host would go on
         // waiting for the other seven.
         c.to_host.reset();
       },
       "err:read: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    // Fresh pipes for each row, so that neither unread bytes nor a closed end carries over into
    // the next.
    Pipes pipes;
    auto result = call_with(pipes, c.play);
    const std::string got =
        result ? "ok:" + json::write_sorted_compact(*result) : "err:" + result.error();
    // For JSON failures just the prefix is checked, as the rest is the parser's own wording. Other
    // rows must match in full.
    if (c.expected == "err:frame json: ") {
      EXPECT_TRUE(got.starts_with(c.expected)) << c.what << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.what;
    }
  }
}

// The request counter belongs to the connection: two calls over the same pipes carry the ids 1 and
// 2. The first frame is compared as a whole, which also pins its members.
TEST(CoreCall, RequestsCountFromOneAndAreWrittenSorted) {
  Pipes pipes;
  std::vector<Value> seen;
  for (int i = 0; i < 2; ++i) {
    auto result = call_with(pipes, [&](PlayedCore& c) {
      seen.push_back(c.next());
      c.send({{"id", seen.back()["id"]}, {"result", nullptr}});
    });
    ASSERT_TRUE(result);
  }
  EXPECT_EQ(json::write_sorted_compact(seen[0]),
            R"({"id":1,"method":"text/complete","params":{"session_id":"s"}})");
  EXPECT_EQ(seen[1]["id"], 2);
}

TEST(CoreCall, ClosedInputAndCancelledFlag) {
  Pipes pipes;
  // No core is playing in this test, so both calls have to return without waiting for a reply; one
  // that did wait would hang the test.
  pipes.connection->writer.reset();
  NoDomainDispatcher none;
  EXPECT_EQ(core_call(*pipes.connection, "x", std::nullopt, none).error(),
            "core stdin already closed");
  Pipes cancelled;
  cancelled.connection->cancelled->store(true);
  EXPECT_EQ(core_call(*cancelled.connection, "x", std::nullopt, none).error(), kCancelledCallText);
  // The comparison above uses the same constant on both sides and would pass for any wording, so
  // the length is pinned as well.
  EXPECT_EQ(kCancelledCallText.size(), 59u);
}

// A tool dispatcher that cancels the operation while it runs.
class CancellingTool final : public DomainDispatcher {
 public:
  explicit CancellingTool(CancelledFlag flag) : flag_(std::move(flag)) {}
  // Raises the flag and still reports success. The core therefore gets its answer and the journal
  // its succeeded record, while the surrounding core_call ends as cancelled.
  DispatchOutcome dispatch(std::string_view, const Value&) override {
    flag_->store(true);
    return DispatchSucceeded{Value("ok")};
  }

 private:
  CancelledFlag flag_;
};

// The JSON form of the Scope set in bind_session. The two must agree field by field, or requests
// meant to pass would be refused as belonging to another scope.
Value scope_json() {
  return Value{{"product", "mail"},
               {"environment", "test"},
               {"principal", "alice"},
               {"resource", "mailbox:1"},
               {"epoch", 1}};
}

// Fills in what a core request is checked against: scope, session, origin and authorization, along
// with the journal. Passing nullopt as session gives the state before the session is open.
void bind_session(CoreConnection& connection, std::shared_ptr<ExecutionJournal> journal,
                  std::optional<std::string> session = "s-1") {
  connection.scope = Scope{"mail", "test", "alice", "mailbox:1", 1};
  connection.journal = std::move(journal);
  connection.operation = "single";
  connection.session_id->value = std::move(session);
  auto config = std::make_shared<CoreHostConfig>();
  config->authorization = "byok";
  config->origin = "http://127.0.0.1:9";
  connection.host_config = config;
}

TEST(CoreCall, RequestInBetweenIsAnsweredAndACancelEndsTheCall) {
  Pipes pipes;
  auto journal = std::make_shared<testing::MemoryJournal>();
  bind_session(*pipes.connection, journal);
  CancellingTool tool(pipes.connection->cancelled);
  Value answer;
  auto result = call_with(
      pipes,
      [&](PlayedCore& c) {
        const Value request = c.next();
        // The request's id is text, and the answer expected below carries the number 0 in its
        // place.
        c.send({{"id", "7"},
                {"method", "product/tool@dispatch"},
                {"params",
                 {{"scope", scope_json()},
                  {"session_id", "s-1"},
                  {"tool", "search_mail"},
                  {"arguments", {{"q", "x"}}},
                  {"dispatch_id", "d-1"},
                  {"callback", {{"n", 1}}}}}});
        answer = c.next();
        // This reply bears the right id but comes after the tool has raised the flag, so its
        // "late" must not become the call's result.
        c.send({{"id", request["id"]}, {"result", "late"}});
      },
      &tool);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kCancelledCallText);
  EXPECT_EQ(json::write_sorted_compact(answer),
            R"({"id":0,"result":{"callback":{"n":1},"outcome":"succeeded","result":"ok"}})");
  auto records = journal->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, "tool");
  // The tool's name is recorded as the operation, not the "single" set on the connection, and the
  // dispatch id becomes the request reference.
  EXPECT_EQ(records[0].operation, "search_mail");
  EXPECT_EQ(records[0].request_ref, "d-1");
  EXPECT_EQ(records[0].session_id, "s-1");
  EXPECT_EQ(records[0].state, FactState::succeeded);
  // The hash covers the arguments alone, in compact form; tool name, scope and callback do not
  // enter it.
  EXPECT_EQ(records[0].request_hash, digest::sha256_hex(R"({"q":"x"})"));
}

// One request of the core, answered by dispatch_core_request; the answer frame.
Value answer_to(CoreConnection& connection, PlayedCore& core, const Value& frame,
                DomainDispatcher& dispatcher) {
  dispatch_core_request(connection, frame, dispatcher);
  return core.next();
}

TEST(CoreRequests, RefusalTable) {
  const Value tool_params{{"scope", scope_json()},
                          {"session_id", "s-1"},
                          {"tool", "t"},
                          {"arguments", Value()},
                          {"dispatch_id", "d-1"}};
  Value tag = scope_json();
  tag["session_id"] = "s-1";
  tag["origin"] = "http://127.0.0.1:9";
  tag["authorization"] = "byok";
  tag["operation"] = "single";
  // The tag repeats the scope and adds session, origin and authorization with the values from
  // bind_session. Rows then spoil one of these, or the wire part.
  const Value send_params{{"tag", tag},
                          {"idempotency_key", "k-1"},
                          {"attempt", 1},
                          {"wire",
                           {{"path", "/responses"},
                            {"response_mode", "json"},
                            {"headers", Value::object()},
                            {"body", Value::object()}}}};
  struct Case {
    const char* what;
    const char* method;
    std::function<void(Value&)> change;
    std::string reply;
    std::optional<std::string> session = "s-1";
  };
  // A request that fails a check is answered with an unknown outcome plus a reference for finding
  // it again: the dispatch id for tools, the idempotency key for transport.
  const std::string pending_d = R"({"outcome":"pending_unknown","request_ref":"d-1"})";
  const std::string pending_k = R"({"outcome":"pending_unknown","request_ref":"k-1"})";
  // "failed" with the dispatcher's reason shows that a request passed the checks and reached
  // NoDomainDispatcher; "pending_unknown" shows that it was stopped earlier. A missing session id
  // thus passes before the session is open and is stopped afterwards. The method name must match
  // exactly, as the row with a trailing space shows.
  const Case cases[] = {
      {"tool call", "product/tool@dispatch", [](Value&) {},
       R"({"outcome":"failed","reason":"no domain dispatcher for this call"})"},
      {"other epoch", "product/tool@dispatch", [](Value& p) { p["scope"]["epoch"] = 2; },
       pending_d},
      {"no dispatch id", "product/tool@dispatch",
       [](Value& p) {
         // The wrong epoch forces the refusal, so that the answer has to fall back on null for the
         // missing reference.
         p["scope"]["epoch"] = 2;
         p.erase("dispatch_id");
       },
       R"({"outcome":"pending_unknown","request_ref":null})"},
      {"no session id after open", "product/tool@dispatch", [](Value& p) { p.erase("session_id"); },
       pending_d},
      {"no session id before open", "product/tool@dispatch",
       [](Value& p) { p.erase("session_id"); },
       R"({"outcome":"failed","reason":"no domain dispatcher for this call"})", std::nullopt},
      {"numeric session id", "product/tool@dispatch", [](Value& p) { p["session_id"] = 5; },
       pending_d},
      {"tag without epoch", "product/transport@send", [](Value& p) { p["tag"].erase("epoch"); },
       pending_k},
      {"other origin", "product/transport@send",
       [](Value& p) { p["tag"]["origin"] = "http://127.0.0.1:10"; }, pending_k},
      {"other authorization", "product/transport@send",
       [](Value& p) { p["tag"]["authorization"] = "managed"; }, pending_k},
      {"headers null", "product/transport@send", [](Value& p) { p["wire"]["headers"] = nullptr; },
       pending_k},
      {"trailing space", "product/tool@dispatch ", [](Value&) {},
       R"({"outcome":"pending_unknown","request_ref":"unexpected-callback"})"},
  };
  for (const auto& c : cases) {
    Pipes pipes;
    auto journal = std::make_shared<testing::MemoryJournal>();
    bind_session(*pipes.connection, journal, c.session);
    // The prefix test also gives the row with the trailing space its tool parameters. `params` is
    // a copy, so one row's change does not reach the next.
    Value params = std::string(c.method).starts_with("product/tool") ? tool_params : send_params;
    c.change(params);
    NoDomainDispatcher none;
    const Value answer =
        answer_to(*pipes.connection, pipes.core,
                  Value{{"id", 4}, {"method", c.method}, {"params", params}}, none);
    EXPECT_EQ(answer["id"], 4) << c.what;
    EXPECT_EQ(json::write_sorted_compact(answer["result"]), c.reply) << c.what;
  }
}

TEST(CoreRequests, JournalRefusalSendsNothingAndCallbacksComeBack) {
  Pipes pipes;
  auto journal = std::make_shared<testing::MemoryJournal>();
  // The journal now declines to begin an entry. The request must then be answered as unknown, and
  // no record may remain.
  journal->refuse_begin = true;
  bind_session(*pipes.connection, journal);
  Value tag = scope_json();
  tag["session_id"] = "s-1";
  tag["origin"] = "http://127.0.0.1:9";
  tag["authorization"] = "byok";
  NoDomainDispatcher none;
  // The callback is opaque to the host: a number, a text and an object each have to come back
  // unchanged, even on a refused request.
  for (const Value& callback : {Value(5), Value("text"), Value{{"reference", "r"}}}) {
    const Value answer = answer_to(
        *pipes.connection, pipes.core,
        Value{{"id", 1},
              {"method", "product/transport@send"},
              {"params", {{"tag", tag}, {"idempotency_key", "k-1"}, {"callback", callback}}}},
        none);
    EXPECT_EQ(answer["result"]["outcome"], "pending_unknown");
    EXPECT_EQ(answer["result"]["request_ref"], "k-1");
    EXPECT_EQ(answer["result"]["callback"], callback);
  }
  EXPECT_TRUE(journal->records().empty());
}

}  // namespace
}  // namespace kiv::ai
