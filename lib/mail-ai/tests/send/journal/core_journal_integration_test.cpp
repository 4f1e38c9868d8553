// The real core, staged with its own pin, writing into the SQLite journal
// of the private store: each provider request and each tool call is booked
// before it leaves (read with sqlite3 while the provider fake holds the
// request) and completed after; a 401 answer books the one re-dispatch.
// No token or key of the fakes reaches the database files (log and index
// included) or stderr.
#include <gtest/gtest.h>

#include <future>

#include "mail-ai/corehost/session.h"
#include "mail-ai/send/journal/fact_record.h"
#include "mail-ai/tests/corehost/core_host_support.h"
#include "mail-ai/tests/send/journal/journal_support.h"
#include "mail-ai/tests/send/journal/sync_counter.h"

namespace kiv::ai::core_journal {
namespace {

using namespace std::chrono_literals;
using json::Value;
using testing::JournalFile;
using testing::ProviderFake;
using testing::RecordedRequest;
using testing::ScriptedAnswer;
using testing::StagedCoreSuite;

// These three values are what the secret checks search for: expect_no_secrets() looks for each in
// the raw bytes of the database files, and the tests look for those they use in the captured
// stderr. They must stay distinctive text, because a match anywhere in those bytes counts as a
// leak.
constexpr std::string_view kApiKey = "sk-journal-0123456789";
constexpr std::string_view kFirstToken = "tok-journal-first";
constexpr std::string_view kSecondToken = "tok-journal-second";

// The name is a path relative to the transcript directory, with its protocol folder, such as
// "openai_chat/text.sse".
std::string transcript(const std::string& name) {
  return testing::read_all(std::filesystem::path(KIV_TRANSCRIPTS) / name);
}

// Only the exact mode "sse" gives an event stream; any other mode is answered as JSON. Status,
// stall and headers keep their defaults, so a handler that needs others sets them on the result.
ScriptedAnswer answer(std::string body, const std::string& mode) {
  ScriptedAnswer a;
  a.body = std::move(body);
  a.content_type = mode == "sse" ? "text/event-stream" : "application/json";
  return a;
}

// What another process reads from the file: "kind:state@attempt" per row,
// in row order.
std::vector<std::string> rows_seen_by_sqlite3(const std::filesystem::path& db) {
  // The query prints one record per line, and the loop below depends on it: a line break inside a
  // value has to be escaped in the stored text, or one row would be split into two pieces.
  const std::string out =
      testing::sqlite_cli(db, "SELECT record FROM ai_execution_facts ORDER BY rowid;");
  std::vector<std::string> rows;
  std::size_t start = 0;
  // For the output "a\nb\n" the first pass takes "a" and moves start to 2, the second takes "b"
  // and moves it to 4, and then no line break is left. Empty output gives an empty list, and text
  // after the last line break is not read.
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    auto fact = parse_fact_record(out.substr(start, end - start));
    // A row that does not parse becomes a text no test expects, so the comparison of the lists
    // fails and prints the whole output.
    rows.push_back(fact ? fact->kind + ":" + std::string(fact_state_name(fact->state)) + "@" +
                              std::to_string(fact->attempt)
                        : "unreadable: " + out);
  }
  return rows;
}

// Google Test builds a new fixture object for each test, so the journal and the contexts are not
// carried from one test to the next. The staged core package comes from the base suite.
class CoreJournalIntegration : public StagedCoreSuite {
 protected:
  // Builds a complete context for a call with the caller's own key. The principal and mailbox in
  // the scope are the ones the tests later pass to list_facts, so both places must change
  // together. Tests that need another authorization, operation or journal overwrite those fields
  // on the returned context.
  AiCallContext byok(const ProviderFake& provider, std::string protocol, std::string mode) {
    AiCallContext context;
    context.host_config.authorization = "byok";
    context.host_config.origin = provider.origin();
    context.host_config.base_path = "/v1/";
    context.host_config.api_key = std::string(kApiKey);
    context.host_config.package = staged_->package;
    context.protocol = std::move(protocol);
    context.model = "test-model";
    context.response_mode = std::move(mode);
    context.scope = {"mail", "production", "alice@example.test", "mailbox:1", 1};
    context.operation = "rewrite";
    // The call and the test share this one journal object, which lets a test list facts or settle
    // on the journal the call wrote to.
    context.journal = store_.journal;
    context.execution = std::make_shared<ExecutionContext>();
    return context;
  }

  // Neither the database, its log nor its shared-memory index holds a
  // secret of the fakes.
  void expect_no_secrets() {
    std::string bytes;
    // SQLite in write-ahead mode keeps fresh pages in the "-wal" file until a checkpoint copies
    // them to the main file. A search of the main file alone could therefore miss a secret that
    // had just been written.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const std::string part = testing::read_all(store_.file.string() + suffix);
      // An empty part would let the search below pass without having looked at anything. The
      // journal must still be open here, since SQLite normally removes the log and index when the
      // last connection closes.
      EXPECT_FALSE(part.empty()) << suffix;
      bytes += part;
    }
    for (std::string_view secret : {kApiKey, kFirstToken, kSecondToken}) {
      EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
    }
  }

  JournalFile store_ = JournalFile::create();
};

TEST_F(CoreJournalIntegration, AModelRequestIsBookedBeforeItLeavesAndCompletedAfter) {
  ProviderFake provider([&](const RecordedRequest&, std::size_t) {
    ScriptedAnswer a = answer(transcript("openai_chat/text.sse"), "sse");
    // The held answer opens the window in which the dispatched row can be read; without it the
    // call could complete before sqlite3 runs.
    a.stall = true;
    return a;
  });
  ::testing::internal::CaptureStderr();
  // The call blocks until the provider answers, so it needs its own thread while this one reads
  // the file and releases the answer. A deferred launch would start only at call.get(), and
  // wait_stalled would time out before it.
  auto call = std::async(std::launch::async, [&] {
    return complete_text(byok(provider, "openai_chat", "sse"), "Translate", "<content>hi</content>",
                         kCompletionBudget);
  });
  ASSERT_TRUE(provider.wait_stalled(60s));
  EXPECT_EQ(rows_seen_by_sqlite3(store_.file), std::vector<std::string>{"model:dispatched@1"});
  // The release has to come before call.get(), which otherwise waits for an answer that is still
  // held back.
  provider.release();
  auto text = call.get();
  // The capture ends after the call has returned, so what was written to stderr up to then is part
  // of the check.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(text) << text.error().code << " " << text.error().message;
  EXPECT_EQ(*text, "Hello, world! 你好");
  // The same single row has moved from dispatched to completed, still at attempt 1: an outcome
  // updates its booking and does not add a row.
  EXPECT_EQ(rows_seen_by_sqlite3(store_.file), std::vector<std::string>{"model:completed@1"});

  auto facts = store_.journal->list_facts("alice@example.test", "mailbox:1");
  ASSERT_TRUE(facts && facts->size() == 1);
  const FactRecord& f = (*facts)[0];
  EXPECT_EQ(f.authorization, "byok");
  EXPECT_EQ(f.http_status, 200);
  EXPECT_EQ(f.prompt_tokens, 19u);
  EXPECT_EQ(f.completion_tokens, 6u);
  // The hash is the SHA-256 of the exact body the provider received, which ties the booked fact to
  // the bytes that were sent.
  EXPECT_EQ(f.request_hash, digest::sha256_hex(provider.requests()[0].body));
  EXPECT_TRUE(f.audit);
  expect_no_secrets();
  EXPECT_EQ(err.find(kApiKey), std::string::npos) << err;
}

// The syncs of the file, counted at SQLite's VFS: a call syncs its dispatch
// before the request leaves and its outcomes once before it returns; a
// caller of several calls that settles once at its end syncs each dispatch
// (which flushes the outcomes before it) and then the last outcomes.
TEST_F(CoreJournalIntegration, ACallSyncsItsDispatchAndThenItsOutcomesOnce) {
  // The counter outlives the journal opened through it.
  testing::SyncCounter counter;
  // The fixture's store_ was opened before the counter existed, so this test opens a second
  // journal after it and uses that one for its calls.
  JournalFile store = JournalFile::create();
  ProviderFake provider([&](const RecordedRequest&, std::size_t) {
    return answer(
        R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"Bonjour"},"finish_reason":"stop"}],"usage":{"prompt_tokens":30,"completion_tokens":2,"total_tokens":32}})",
        "json");
  });
  // Each use builds a new context and replaces the fixture's journal with the counted one; without
  // the replacement the rows and syncs would go to store_.
  const auto call_context = [&] {
    AiCallContext context = byok(provider, "openai_chat", "json");
    context.journal = store.journal;
    return context;
  };
  FactRecord warm;  // the WAL's first frames, in another resource
  warm.request_ref = "warm";
  warm.kind = "model";
  warm.principal = "alice@example.test";
  warm.resource = "mailbox:warm";
  warm.epoch = 1;
  // This booking runs before the first reading of the counter, so its syncs are not part of any
  // difference below. It gets no outcome and keeps the default attempt, which is why each list of
  // this test starts with "model:dispatched@0".
  ASSERT_TRUE(store.journal->begin_dispatch(warm));

  // The counter runs on over the whole test, so each check compares it with a reading taken just
  // before.
  int before = counter.syncs();
  auto text =
      complete_text(call_context(), "Translate", "<content>hi</content>", kCompletionBudget);
  ASSERT_TRUE(text) << text.error().code << " " << text.error().message;
  EXPECT_EQ(counter.syncs() - before, 2);
  EXPECT_EQ(rows_seen_by_sqlite3(store.file),
            (std::vector<std::string>{"model:dispatched@0", "model:completed@1"}));

  before = counter.syncs();
  for (int call = 0; call < 3; ++call) {
    AiCallContext context = call_context();
    // With this off, the call leaves the final sync of its outcomes to the caller's settle().
    context.settle_facts = false;
    auto deferred = complete_text(context, "Translate", "<content>hi</content>", kCompletionBudget);
    ASSERT_TRUE(deferred) << deferred.error().code << " " << deferred.error().message;
  }
  // The second dispatch flushes the first call's outcomes and the third flushes the second's, so
  // three calls cost three syncs. The third call's outcomes are still waiting, and the settle()
  // below adds the fourth. Three calls that each settled themselves would cost six, at the two
  // measured above.
  EXPECT_EQ(counter.syncs() - before, 3);
  ASSERT_TRUE(store.journal->settle());
  EXPECT_EQ(counter.syncs() - before, 4);
  EXPECT_EQ(
      rows_seen_by_sqlite3(store.file),
      (std::vector<std::string>{"model:dispatched@0", "model:completed@1", "model:completed@1",
                                "model:completed@1", "model:completed@1"}));
  // Nothing is waiting any more, so a repeated settle() succeeds without another sync.
  ASSERT_TRUE(store.journal->settle());
  EXPECT_EQ(counter.syncs() - before, 4);
}

// Runs the assistant's tool, noting what another process saw in the file
// while the tool ran. The model requests of a session stay answered
// ("response_received") until the session's call ends and its audit books
// them completed.
class ObservedTools final : public DomainDispatcher {
 public:
  explicit ObservedTools(std::filesystem::path db) : db_(std::move(db)) {}
  // Reads the file from inside the running tool, so a tool booked only after its run would be
  // absent from the rows. Each run overwrites the previous rows, so they describe the latest one.
  DispatchOutcome dispatch(std::string_view, const Value&) override {
    seen_while_running = rows_seen_by_sqlite3(db_);
    return DispatchSucceeded{Value{{"hits", Value::array({"m-7"})}}};
  }
  // Written on the session's thread and read by the test after call.get(), which makes the write
  // visible to it without a lock.
  std::vector<std::string> seen_while_running;

 private:
  std::filesystem::path db_;
};

TEST_F(CoreJournalIntegration, AToolCallIsBookedBeforeItRuns) {
  // The index counts requests from 0: the first answer asks for the tool, and the later one gives
  // the closing text.
  ProviderFake provider([&](const RecordedRequest&, std::size_t index) {
    ScriptedAnswer a = answer(
        transcript(index == 0 ? "anthropic_messages/tool_use.sse" : "anthropic_messages/text.sse"),
        "sse");
    // Only the second request is held. The first has to be answered at once, or the tool would not
    // run and its outcome could not be seen.
    a.stall = index == 1;
    return a;
  });
  AiCallContext context = byok(provider, "anthropic_messages", "sse");
  context.operation = "assistant_chat";
  ObservedTools tools(store_.file);
  const std::vector<ToolDeclaration> declarations = {
      {"search_mail", "Search the mailbox",
       *json::parse_strict(
           R"({"type":"object","required":["query"],"properties":{"query":{"type":"string"}}})")}};
  ::testing::internal::CaptureStderr();
  // The lambda takes the context, declarations and tools by reference, so they must stay alive
  // until call.get() has returned.
  auto call = std::async(std::launch::async, [&] {
    return run_tool_session(context, declarations, "Find the invoice", tools);
  });
  // The result is kept and asserted further down, so that the release and call.get() happen even
  // when no request arrived in time.
  const bool stalled = provider.wait_stalled(60s);
  const auto while_second_request = rows_seen_by_sqlite3(store_.file);
  provider.release();
  auto result = call.get();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(result) << result.error().code << " " << result.error().message;
  EXPECT_EQ(err.find(kApiKey), std::string::npos) << err;

  // The tool's own row is already there as dispatched, after the answered model request. Tool rows
  // stay at attempt 0, while a model request that has left counts 1.
  EXPECT_EQ(tools.seen_while_running,
            (std::vector<std::string>{"model:response_received@1", "tool:dispatched@0"}));
  EXPECT_EQ(while_second_request,
            (std::vector<std::string>{"model:response_received@1", "tool:succeeded@0",
                                      "model:dispatched@1"}));
  EXPECT_EQ(
      rows_seen_by_sqlite3(store_.file),
      (std::vector<std::string>{"model:completed@1", "tool:succeeded@0", "model:completed@1"}));
  expect_no_secrets();
}

// Keeps no state: the first token comes from the plain getter and the second only from a refresh,
// whatever token is passed in. The re-sent request can thus get the second token only through a
// refresh.
class RotatingCredentials final : public ManagedCredentialSource {
 public:
  std::expected<std::string, std::string> get_managed_access_token() override {
    return std::string(kFirstToken);
  }
  std::expected<std::string, std::string> refresh_managed_credentials(const std::string&) override {
    return std::string(kSecondToken);
  }
};

TEST_F(CoreJournalIntegration, A401AnswerBooksTheOneReDispatch) {
  const std::string ok =
      R"({"choices":[{"index":0,"message":{"role":"assistant","content":"fine"},"finish_reason":"stop"}]})";
  ProviderFake provider([&](const RecordedRequest&, std::size_t index) {
    ScriptedAnswer a = answer(index == 0 ? R"({"error":"expired"})" : ok, "json");
    a.status = index == 0 ? 401 : 200;
    // Holding the second request lets the file be read after the 401 was handled and before the
    // good answer arrives.
    a.stall = index == 1;
    // Each answer has its own id, "srv-0" for the 401 and "srv-1" for the success, so the finished
    // fact shows which answer it was completed from.
    a.headers = {{"X-KIV-Request-ID", "srv-" + std::to_string(index)}};
    return a;
  });
  AiCallContext context = byok(provider, "openai_chat", "json");
  context.host_config.authorization = "managed";
  context.host_config.base_path = "/api/v1/products/managed/v1";
  context.host_config.product_key = "mail";
  context.host_config.data_review_ids = {"rev-1"};
  // The base context carries the fixed key; it is removed so that the credential source is what
  // supplies the authorization.
  context.host_config.api_key.reset();
  context.host_config.credential_source = std::make_shared<RotatingCredentials>();
  ::testing::internal::CaptureStderr();
  auto call = std::async(std::launch::async, [&] {
    return complete_text(context, "Summarise", "<content>x</content>", kCompletionBudget);
  });
  ASSERT_TRUE(provider.wait_stalled(60s));
  // The re-send replaced the answered fact as its next attempt before it left.
  EXPECT_EQ(rows_seen_by_sqlite3(store_.file), std::vector<std::string>{"model:dispatched@2"});
  provider.release();
  auto text = call.get();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(text) << text.error().code << " " << text.error().message;
  EXPECT_EQ(*text, "fine");
  EXPECT_EQ(provider.requests().size(), 2u);
  // Two requests reached the provider, yet there is one row: the re-send raised the attempt from 1
  // to 2 in place.
  EXPECT_EQ(rows_seen_by_sqlite3(store_.file), std::vector<std::string>{"model:completed@2"});
  // The empty resource does not restrict the listing here: it returns the fact that was booked
  // under "mailbox:1".
  auto fact = store_.journal->list_facts("alice@example.test", "");
  ASSERT_TRUE(fact && fact->size() == 1);
  EXPECT_EQ((*fact)[0].authorization, "managed");
  EXPECT_EQ((*fact)[0].server_request_id, "srv-1");
  // A third dispatch of the same request is refused.
  FactRecord again = (*fact)[0];
  // The copy keeps the request reference of the completed fact, so it counts as a further attempt
  // at that request and not as a new one.
  again.attempt = 3;
  EXPECT_EQ(store_.journal->begin_dispatch(again).error(), kAlreadyDispatched);
  expect_no_secrets();
  for (std::string_view secret : {kFirstToken, kSecondToken}) {
    EXPECT_EQ(err.find(secret), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace kiv::ai::core_journal
