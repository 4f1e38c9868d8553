// The real core program, staged with its own pin, against a loopback
// provider fake that replays recorded provider answers and records every
// request: completions for each protocol, managed calls with a token
// refresh, a tool session, and a cancel while the provider stalls.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/text.h"
#include "mail-ai/corehost/session.h"
#include "mail-ai/corehost/transport.h"
#include "mail-ai/tests/corehost/core_host_support.h"
#include "tests/support/servers/scripted_server.h"

namespace kiv::ai {
namespace {

using namespace std::chrono_literals;
using json::Value;
using testing::ProviderFake;
using testing::RecordedRequest;
using testing::ScriptedAnswer;
using testing::StagedCoreSuite;

// Reads a recorded answer from the KIV_TRANSCRIPTS directory whole, so the fake can replay the
// bytes unchanged as a response body.
std::string transcript(const std::string& name) {
  return testing::read_all(std::filesystem::path(KIV_TRANSCRIPTS) / name);
}

// Gives each test a staged core from the suite plus its own in-memory journal. The tests read that
// journal back after the call to check what the host recorded about it.
class CoreHostIntegration : public StagedCoreSuite {
 protected:
  // Builds a full call context aimed at the given fake. The provider must stay alive for the whole
  // call, since the context holds just its origin. The managed tests and the cancel test start
  // from this or a similar context and override fields before calling.
  AiCallContext byok(const ProviderFake& provider, std::string protocol, std::string mode) {
    AiCallContext context;
    context.host_config.authorization = "byok";
    context.host_config.origin = provider.origin();
    // The trailing slash is part of the test: the first test expects "/v1/chat/completions" with a
    // single slash, and the managed test, whose base path has no trailing slash, expects a single
    // one too.
    context.host_config.base_path = "/v1/";
    // The surrounding spaces are deliberate. The first test expects the sent key without them,
    // both as x-api-key and after "Bearer ", so a host that stops trimming fails there.
    context.host_config.api_key = " sk-test-0123456789 ";
    context.host_config.package = staged_->package;
    context.protocol = std::move(protocol);
    context.model = "test-model";
    context.response_mode = std::move(mode);
    context.scope = {"mail", "test", "alice@example.test", "mailbox:1", 1};
    context.operation = "rewrite";
    // The context takes the journal that journal_ points to now. A test that swaps journal_ must
    // do so before it calls byok, or it will read a journal the call never wrote to.
    context.journal = journal_;
    context.execution = std::make_shared<ExecutionContext>();
    return context;
  }

  std::shared_ptr<testing::MemoryJournal> journal_ = std::make_shared<testing::MemoryJournal>();
};

// Any mode other than "sse" is served as JSON. The status is left at the default of
// ScriptedAnswer, so a test that needs an error sets it afterwards.
ScriptedAnswer answer(std::string body, const std::string& mode) {
  ScriptedAnswer a;
  a.body = std::move(body);
  a.content_type = mode == "sse" ? "text/event-stream" : "application/json";
  return a;
}

TEST_F(CoreHostIntegration, ByokTextCompletionPerProtocolAndMode) {
  struct Case {
    const char* protocol;
    const char* mode;
    std::string body;
    const char* text;
    // Expected token usage under one pair of names, whatever the protocol calls it: the
    // openai_responses JSON body reports input_tokens 12 and output_tokens 3, which must be
    // journalled as prompt 12 and completion 3.
    std::uint64_t prompt, completion;
    const char* path;
  };
  const Case cases[] = {
      {"openai_chat", "sse", transcript("openai_chat/text.sse"), "Hello, world! 你好", 19, 6,
       "/chat/completions"},
      {"openai_chat", "json",
       R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"Bonjour"},"finish_reason":"stop"}],"usage":{"prompt_tokens":30,"completion_tokens":2,"total_tokens":32}})",
       "Bonjour", 30, 2, "/chat/completions"},
      {"openai_responses", "sse", transcript("openai_responses/text.sse"), "Hello there", 37, 11,
       "/responses"},
      {"openai_responses", "json",
       R"({"id":"resp_1","object":"response","status":"completed","output":[{"type":"message","id":"m1","role":"assistant","content":[{"type":"output_text","text":"Hola"}]}],"usage":{"input_tokens":12,"output_tokens":3,"total_tokens":15}})",
       "Hola", 12, 3, "/responses"},
      {"anthropic_messages", "sse", transcript("anthropic_messages/text.sse"), "Hello, 世界!", 25,
       15, "/messages"},
      {"anthropic_messages", "json",
       R"({"id":"msg_1","type":"message","role":"assistant","stop_reason":"end_turn","content":[{"type":"text","text":"Guten Tag"}],"usage":{"input_tokens":21,"output_tokens":4}})",
       "Guten Tag", 21, 4, "/messages"},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.protocol) + "/" + c.mode;
    // A new fake per case keeps the request count at one. The handler holds c by reference, which
    // is fine because the cases array outlives the provider.
    ProviderFake provider(
        [&](const RecordedRequest&, std::size_t) { return answer(c.body, c.mode); });
    // Replaced before byok copies the pointer, so the single fact expected below belongs to this
    // case alone.
    journal_ = std::make_shared<testing::MemoryJournal>();
    auto text = complete_text(byok(provider, c.protocol, c.mode), "Translate",
                              "<content>hi</content>", kCompletionBudget);
    // Guards the dereference that follows. A failure ends the whole test, leaving the later cases
    // unrun, so the label tells which protocol and mode stopped it.
    ASSERT_TRUE(text) << label << ": " << text.error().code << " " << text.error().message;
    EXPECT_EQ(*text, c.text) << label;

    auto requests = provider.requests();
    ASSERT_EQ(requests.size(), 1u) << label;
    const RecordedRequest& r = requests[0];
    EXPECT_EQ(r.path, std::string("/v1") + c.path) << label;
    const bool messages = std::string(c.path) == "/messages";
    // Comparing with an empty list proves that the header is absent. The key must travel in one
    // header and not the other: x-api-key for the messages path, Authorization for the other two.
    EXPECT_EQ(r.values("x-api-key"), messages ? std::vector<std::string>{"sk-test-0123456789"}
                                              : std::vector<std::string>{})
        << label;
    EXPECT_EQ(r.values("Authorization"),
              messages ? std::vector<std::string>{}
                       : std::vector<std::string>{"Bearer sk-test-0123456789"})
        << label;
    EXPECT_EQ(r.values("Content-Type"), std::vector<std::string>{"application/json"}) << label;
    EXPECT_EQ(r.values("anthropic-version"),
              messages ? std::vector<std::string>{"2023-06-01"} : std::vector<std::string>{})
        << label;
    EXPECT_EQ(r.values("Accept"),
              std::vector<std::string>{std::string(c.mode) == "sse" ? "text/event-stream"
                                                                    : "application/json"});
    EXPECT_TRUE(r.values("Expect").empty()) << label;
    // The product header belongs to managed calls, so a call with the user's own key must not
    // carry it.
    EXPECT_TRUE(r.values("X-KIV-Product").empty()) << label;

    auto facts = journal_->records();
    ASSERT_EQ(facts.size(), 1u) << label;
    EXPECT_EQ(facts[0].kind, "model");
    EXPECT_EQ(facts[0].state, FactState::completed) << label;
    EXPECT_EQ(facts[0].authorization, "byok");
    EXPECT_EQ(facts[0].operation, "rewrite");
    // The hash is taken over the body as the fake received it. The journal must therefore hash the
    // exact bytes sent; hashing a reserialised copy with other spacing or key order would fail.
    EXPECT_EQ(facts[0].request_hash, digest::sha256_hex(r.body)) << label;
    // The key is recomputed here from the journalled request_ref, so it must be derivable from
    // that reference alone, with no random part.
    EXPECT_EQ(facts[0].idempotency_uuid, managed_idempotency_key(facts[0].request_ref));
    EXPECT_EQ(facts[0].attempt, 1u);
    EXPECT_EQ(facts[0].http_status, 200);
    EXPECT_EQ(facts[0].prompt_tokens, c.prompt) << label;
    EXPECT_EQ(facts[0].completion_tokens, c.completion) << label;
  }
}

// Keeps returning "tok-1" from the getter even after a refresh. A re-send carrying "tok-2" thus
// proves that the host used the refresh's return value and did not ask the getter again.
class RotatingCredentials final : public ManagedCredentialSource {
 public:
  std::expected<std::string, std::string> get_managed_access_token() override {
    ++gets;
    return "tok-1";
  }
  std::expected<std::string, std::string> refresh_managed_credentials(
      const std::string& last) override {
    refreshed_from.push_back(last);
    return "tok-2";
  }
  std::atomic<int> gets = 0;
  std::vector<std::string> refreshed_from;
};

TEST_F(CoreHostIntegration, ManagedCallRefreshesTheTokenAfterA401) {
  const std::string ok =
      R"({"choices":[{"index":0,"message":{"role":"assistant","content":"fine"},"finish_reason":"stop"}]})";
  // The first request gets a 401 and later ones a 200. The request id carries the index, "srv-0"
  // then "srv-1", so the test can tell which answer the journal kept.
  ProviderFake provider([&](const RecordedRequest&, std::size_t index) {
    ScriptedAnswer a = answer(index == 0 ? R"({"error":"expired"})" : ok, "json");
    a.status = index == 0 ? 401 : 200;
    a.headers = {{"X-KIV-Request-ID", "srv-" + std::to_string(index)}};
    return a;
  });
  auto source = std::make_shared<RotatingCredentials>();
  AiCallContext context = byok(provider, "openai_chat", "json");
  context.host_config.authorization = "managed";
  context.host_config.base_path = "/api/v1/products/managed/v1";
  context.host_config.product_key = "mail";
  context.host_config.data_review_ids = {"rev-1", "rev-2"};
  // byok filled in a key, so it is cleared to leave the credential source as the one way to
  // authorise; the loop below checks that no x-api-key goes out.
  context.host_config.api_key.reset();
  context.host_config.credential_source = source;
  auto text = complete_text(context, "Summarise", "<content>x</content>", kCompletionBudget);
  ASSERT_TRUE(text) << text.error().code << " " << text.error().message;
  EXPECT_EQ(*text, "fine");

  auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(source->gets, 1);
  // The refresh is told which token was rejected, and it happens once.
  EXPECT_EQ(source->refreshed_from, std::vector<std::string>{"tok-1"});
  auto facts = journal_->records();
  ASSERT_EQ(facts.size(), 1u);  // the re-send is the same request, attempt 2
  for (std::size_t i = 0; i < 2; ++i) {
    const RecordedRequest& r = requests[i];
    EXPECT_EQ(r.path, "/api/v1/products/managed/v1/chat/completions");
    EXPECT_EQ(r.values("Authorization"),
              std::vector<std::string>{i == 0 ? "Bearer tok-1" : "Bearer tok-2"});
    EXPECT_EQ(r.values("X-KIV-Product"), std::vector<std::string>{"mail"});
    EXPECT_EQ(r.values("X-KIV-Mail-Data-Reviews"), std::vector<std::string>{"rev-1,rev-2"});
    // Both sends are checked against the key of the one journalled request, so the retry must
    // reuse it. A new key would make the re-send look like a second request.
    EXPECT_EQ(r.values("Idempotency-Key"),
              std::vector<std::string>{managed_idempotency_key(facts[0].request_ref)});
    EXPECT_TRUE(r.values("x-api-key").empty());
  }
  EXPECT_EQ(facts[0].attempt, 2u);
  EXPECT_EQ(facts[0].state, FactState::completed);
  // The id of the successful second answer is the one that stays, not "srv-0" from the 401.
  EXPECT_EQ(facts[0].server_request_id, "srv-1");
  EXPECT_EQ(facts[0].authorization, "managed");
}

// With no data review accepted the managed header still goes out, empty:
// the request head as a raw loopback server reads it (an HTTP library's
// parser would drop an empty field before the test could see it).
TEST_F(CoreHostIntegration, ManagedCallSendsTheDataReviewsHeaderEmpty) {
  const std::string body =
      R"({"choices":[{"index":0,"message":{"role":"assistant","content":"fine"},"finish_reason":"stop"}]})";
  // The connection handler and the test body share these lines across threads, hence the mutex.
  // The handler copies the shared pointers, so the data does not depend on this function's locals.
  auto head = std::make_shared<std::vector<std::string>>();
  auto head_mutex = std::make_shared<std::mutex>();
  auto server = kiv::testing::ScriptedServer::start([=](kiv::testing::ScriptedConnection& c) {
    std::size_t length = 0;
    // Reads up to the blank line that ends the request head, or until reading fails. The request
    // line comes first, which is why the test can look for it at the front.
    for (auto line = c.read_line(); line && !line->empty(); line = c.read_line()) {
      // The prefix is 15 characters long, so for "Content-Length: 120" the rest is " 120", and
      // stoul skips the leading space.
      if (text::starts_with_ignore_ascii_case(*line, "content-length:"))
        length = std::stoul(line->substr(15));
      std::lock_guard lock(*head_mutex);
      head->push_back(*line);
    }
    // Drains the body before answering. Closing a TCP connection with unread input can reset it,
    // and the client could then lose the response.
    for (std::size_t got = 0; got < length;) {
      auto bytes = c.read_some(length - got);
      if (!bytes || bytes->empty()) break;
      got += bytes->size();
    }
    (void)c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  });
  ASSERT_TRUE(server) << server.error();
  // Filled in by hand because byok needs a ProviderFake. The data review ids stay unset, which is
  // the case under test.
  AiCallContext context;
  context.host_config.authorization = "managed";
  context.host_config.origin = "http://127.0.0.1:" + std::to_string((*server)->port());
  context.host_config.base_path = "/api/v1/products/managed/v1";
  context.host_config.product_key = "mail";
  context.host_config.package = staged_->package;
  context.host_config.credential_source = std::make_shared<RotatingCredentials>();
  context.protocol = "openai_chat";
  context.model = "test-model";
  context.response_mode = "json";
  context.scope = {"mail", "test", "alice@example.test", "mailbox:1", 1};
  context.operation = "rewrite";
  context.journal = journal_;
  context.execution = std::make_shared<ExecutionContext>();
  auto text = complete_text(context, "Summarise", "<content>x</content>", kCompletionBudget);
  ASSERT_TRUE(text) << text.error().code << " " << text.error().message;
  EXPECT_EQ(*text, "fine");
  std::lock_guard lock(*head_mutex);
  ASSERT_FALSE(head->empty());
  EXPECT_EQ(head->front(), "POST /api/v1/products/managed/v1/chat/completions HTTP/1.1");
  // Matches the whole line with nothing after the colon, not even a space. A count of one also
  // rules out a repeated header.
  EXPECT_EQ(std::count(head->begin(), head->end(), "X-KIV-Mail-Data-Reviews:"), 1)
      << ::testing::PrintToString(*head);
  EXPECT_EQ(std::count(head->begin(), head->end(), "X-KIV-Product: mail"), 1);
}

// Answers the assistant's tool and checks that the call was journalled
// before it ran.
class MailboxTools final : public DomainDispatcher {
 public:
  explicit MailboxTools(std::shared_ptr<testing::MemoryJournal> journal)
      : journal_(std::move(journal)) {}
  // Reads the journal while the tool is running, because afterwards the same record has moved on
  // to succeeded and the order could no longer be seen. The returned hit "m-7" is a marker that
  // the test looks for in the next model request.
  DispatchOutcome dispatch(std::string_view tool, const Value& arguments) override {
    calls.emplace_back(tool, arguments);
    for (const auto& f : journal_->records()) {
      if (f.kind == "tool") states_seen.push_back(f.state);
    }
    return DispatchSucceeded{Value{{"hits", Value::array({"m-7"})}}};
  }
  std::vector<std::pair<std::string, Value>> calls;
  std::vector<FactState> states_seen;

 private:
  std::shared_ptr<testing::MemoryJournal> journal_;
};

TEST_F(CoreHostIntegration, ToolSessionRunsTheHostsTool) {
  // The first answer asks for the tool and the later ones are plain text, so the session ends
  // after its second request.
  ProviderFake provider([&](const RecordedRequest&, std::size_t index) {
    return answer(
        transcript(index == 0 ? "anthropic_messages/tool_use.sse" : "anthropic_messages/text.sse"),
        "sse");
  });
  AiCallContext context = byok(provider, "anthropic_messages", "sse");
  context.operation = "assistant_chat";
  MailboxTools tools(journal_);
  const std::vector<ToolDeclaration> declarations = {
      {"search_mail", "Search the mailbox",
       *json::parse_strict(
           R"({"type":"object","required":["query"],"properties":{"query":{"type":"string"},"limit":{"type":"integer"}}})")}};
  auto result = run_tool_session(context, declarations, "Find the invoice", tools);
  ASSERT_TRUE(result) << result.error().code << " " << result.error().message;
  EXPECT_EQ(result->text, "Hello, 世界!");
  EXPECT_GE(result->tool_rounds, 1u);
  ASSERT_EQ(tools.calls.size(), 1u);
  EXPECT_EQ(tools.calls[0].first, "search_mail");
  // One entry means that a single tool record existed at the moment of the call, already marked
  // dispatched.
  EXPECT_EQ(tools.states_seen, std::vector<FactState>{FactState::dispatched});

  auto facts = journal_->records();
  std::vector<std::string> kinds;
  for (const auto& f : facts) {
    kinds.push_back(f.kind + ":" + std::string(fact_state_name(f.state)));
  }
  // The list follows journal order: the model's request for the tool, the tool run, then the
  // model's final answer.
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"model:completed", "tool:succeeded", "model:completed"}));
  EXPECT_EQ(facts[1].operation, "search_mail");
  EXPECT_EQ(facts[0].operation, "assistant_chat");
  auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The tool's result must reach the model, so the second request body has to contain the hit.
  EXPECT_NE(requests[1].body.find("m-7"), std::string::npos);
}

TEST_F(CoreHostIntegration, CancelWhileTheProviderStallsKillsTheCore) {
  ProviderFake provider([&](const RecordedRequest&, std::size_t) {
    ScriptedAnswer a = answer(transcript("openai_chat/text.sse"), "sse");
    a.stall = true;
    return a;
  });
  AiCallContext context = byok(provider, "openai_chat", "sse");
  // A kill after the exit wait would take 30 s: far from one at once, whatever the load.
  context.host_config.exit_grace = 30s;
  // These three are written by the canceller thread and checked after join, which makes the plain
  // reads free of a race.
  std::optional<pid_t> pid;
  std::chrono::steady_clock::time_point cancelled_at;
  bool gone_at_once = false;
  // complete_text blocks until the call ends, so the cancel has to come from a second thread, once
  // the fake reports that its answer is being held back.
  std::thread canceller([&] {
    if (!provider.wait_stalled(30s)) return;
    {
      // The lock covers reading the process registered with the execution. Just the pid is kept:
      // the shared pointer is dropped with the if, so this thread does not prolong the life of the
      // process object while it polls.
      std::lock_guard lock(context.execution->registration);
      if (auto process = context.execution->process.lock()) pid = process->pid;
    }
    cancelled_at = std::chrono::steady_clock::now();
    cancel_core_execution(*context.execution);
    // The cancel's own kill: the process is dead (a zombie or reaped) long
    // before the lengthened exit wait could have ended.
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         pid && std::chrono::steady_clock::now() < until;) {
      // The state letter follows the command name in parentheses, as in "123 (name) Z 1", so ") Z
      // " marks a zombie. Empty text means that the entry has gone, because the process was
      // reaped.
      const std::string stat = testing::read_all("/proc/" + std::to_string(*pid) + "/stat");
      if (stat.empty() || stat.find(") Z ") != std::string::npos) {
        gone_at_once = true;
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  auto text = complete_text(context, "Summarise", "<content>x</content>", kCompletionBudget);
  // Taken before the join, so time the canceller spends polling is not charged to the call.
  const auto ended = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), ai_error_new("AI_CANCELLED", "Execution cancelled"));
  // A pid is set only on the path that also sets cancelled_at, so this check must precede the time
  // comparison, which would otherwise use an unset start.
  ASSERT_TRUE(pid);
  EXPECT_TRUE(gone_at_once);
  EXPECT_LT(ended - cancelled_at, 10s);
  provider.release();
}

TEST_F(CoreHostIntegration, CoreSeesOnlyItsEnvironmentAndThreeDescriptors) {
  // Opened without O_CLOEXEC on purpose: a child would inherit it across exec unless the spawn
  // closes or withholds it, so the descriptor check below has something to catch.
  platform::UniqueFd inheritable(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(inheritable);
  CoreHostConfig config;
  config.authorization = "byok";
  config.origin = "https://provider.invalid";
  config.package = staged_->package;
  auto connection = spawn_core(config);
  ASSERT_TRUE(connection) << connection.error();
  // The environment and descriptors are read from /proc while the core is still running, so this
  // has to come before shutdown_core.
  const std::string proc = "/proc/" + std::to_string((*connection)->process->pid);
  const std::string raw = testing::read_all(proc + "/environ");
  std::set<std::string> vars;
  // Entries in environ each end with a NUL byte, so "A=1", NUL, "B=2", NUL yields two strings, and
  // the loop stops when no further NUL is found.
  for (std::size_t start = 0, end; (end = raw.find('\0', start)) != std::string::npos;
       start = end + 1) {
    vars.insert(raw.substr(start, end - start));
  }
  // An exact match of the set: one variable leaked from the test's own environment, such as PATH,
  // fails it.
  EXPECT_EQ(vars, (std::set<std::string>{"HOME=" + std::filesystem::temp_directory_path().string(),
                                         "KIV_KEYRING=filevault-only"}));
  // Lists the core's descriptors, not the test's, so the one opened by this directory iterator
  // does not appear.
  std::set<std::string> fds;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
    fds.insert(entry.path().filename().string());
  }
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  shutdown_core(std::move(*connection));
}

TEST_F(CoreHostIntegration, StartUpProbe) {
  CoreHostConfig config;
  config.authorization = "managed";
  // Names under .invalid never resolve, so the probe has to succeed without an answer from any
  // provider. No credential source is set either.
  config.origin = "https://probe.kiv.invalid";
  config.package = staged_->package;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(probe_core(config));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace kiv::ai
