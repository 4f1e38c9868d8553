// Times one whole assistant turn of three model rounds (search_mails, then
// read_mail, then the answer) through the real core against a provider
// that answers at once: operation start, registration, the tool session
// with two tool dispatches, the events and the history. Beside it the bare
// operation with one completion of the same prompt (the core host's own
// cost for one round, the baseline). A turn that did not make its three
// rounds and two tool calls stops the bench.
//   mail-ai-chat-turn [iterations]
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "bench/support/ai_bench_ports.h"
#include "bench/support/run_figures.h"
#include "mail-ai/account/session.h"
#include "mail-ai/assist/operation.h"
#include "mail-ai/backend/ai_backend.h"
#include "mail-ai/chat/chat_turn.h"
#include "mail-ai/settings/core_calls.h"
#include "mail-ai/tests/corehost/staged_core.h"

namespace {

using TurnClock = std::chrono::steady_clock;
using namespace kiv::ai;

// Twenty messages of about 1.5 KB each.
class TurnBenchMailbox final : public AiMessageSource {
 public:
  // Fills both lookups in one pass, so that each listed entry has a raw message under the same id.
  // Message 3 becomes "m3" from "Person 3", which is the id the provider's read_mail call asks for
  // and the name its final answer gives.
  TurnBenchMailbox() {
    for (int i = 1; i <= 20; ++i) {
      // For message 3 the lines come to 63 or 64 bytes each, so the body is 1,270 bytes before the
      // headers.
      std::string body;
      for (int line = 0; line < 20; ++line) {
        body += "Line " + std::to_string(line) + " of message " + std::to_string(i) +
                ": the budget, the dates and who signs off.\r\n";
      }
      const std::string id = "m" + std::to_string(i);
      messages_[id] = "From: Person " + std::to_string(i) + " <p" + std::to_string(i) +
                      "@example.test>\r\nTo: me@example.test\r\nSubject: Budget " + id +
                      "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                      body;
      ThreadEntry entry;
      entry.id = id;
      entry.mailbox_id = "acc1";
      entry.subject = "Budget " + id;
      entry.from_name = "Person " + std::to_string(i);
      entry.from_addr = "p" + std::to_string(i) + "@example.test";
      // The text is plain ASCII, so a cut at 200 bytes cannot split a character. The preview takes
      // in three whole lines and the start of a fourth, line breaks included.
      entry.preview = body.substr(0, 200);
      entry.received_at = "2026-12-01T10:00:00Z";
      entry.unread = true;
      entries_.push_back(std::move(entry));
    }
  }
  std::expected<std::string, std::string> resolve_account() const override { return "acc1"; }
  bool supports_drafts() const override { return true; }
  std::expected<std::vector<ThreadEntry>, std::string> load_thread(
      const ThreadQuery& query) const override {
    // The limit is capped at the 20 entries the constructor made, which keeps the end iterator
    // inside the vector. A limit of 0 gives an empty list. The rest of the query is ignored, so
    // the search text does not filter anything here.
    std::vector<ThreadEntry> out(entries_.begin(),
                                 entries_.begin() + std::min<std::size_t>(query.limit, 20));
    return out;
  }
  std::expected<std::optional<std::string>, std::string> load_message(
      std::string_view reference) const override {
    auto found = messages_.find(std::string(reference));
    // An unknown reference is a successful lookup with no message, not an error.
    if (found == messages_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::map<std::string, std::string> messages_;
  std::vector<ThreadEntry> entries_;
};

using kiv::bench::Figures;
using kiv::bench::time_runs;

// Builds a provider reply that asks for one tool. The call id comes from the tool name, so the two
// calls of a turn have different ids: call_search_mails and call_read_mail.
std::string turn_tool_call(const char* name, const std::string& arguments) {
  // The arguments go in as a string that itself holds JSON, as the chat completions format has it,
  // so dump() escapes their quotes.
  kiv::json::Value call{{"id", std::string("call_") + name},
                        {"type", "function"},
                        {"function", kiv::json::Value{{"name", name}, {"arguments", arguments}}}};
  kiv::json::Value message{
      {"role", "assistant"}, {"content", nullptr}, {"tool_calls", kiv::json::Value::array({call})}};
  kiv::json::Value body{
      {"id", "c1"},
      {"object", "chat.completion"},
      {"choices", kiv::json::Value::array({kiv::json::Value{
                      {"index", 0}, {"message", message}, {"finish_reason", "tool_calls"}}})},
      {"usage",
       kiv::json::Value{{"prompt_tokens", 30}, {"completion_tokens", 2}, {"total_tokens", 32}}}};
  return body.dump();
}

// With finish_reason "stop" and no tool calls this reply ends the turn. It reports the same token
// usage as the tool replies.
const char* kTurnAnswer =
    R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"Person 3 asks for the budget by Friday."},"finish_reason":"stop"}],"usage":{"prompt_tokens":30,"completion_tokens":2,"total_tokens":32}})";

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number becomes 0 and is raised to 1, so the division by the iterations at
  // the end never has a zero divisor.
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  // The round is told by the number of tool results the request carries; a
  // request that declares no tools (the bare completion) gets the answer at
  // once, since a tool call there is refused by the core.
  httplib::Server provider;
  // Raised on the server's threads and read on the main thread, hence atomic.
  std::atomic<std::size_t> provider_requests{0};
  provider.Post(".*", [&provider_requests](const httplib::Request& req, httplib::Response& res) {
    ++provider_requests;
    if (req.body.find("\"tools\"") == std::string::npos) {
      res.set_content(kTurnAnswer, "application/json");
      return;
    }
    std::size_t results = 0;
    // Counts by plain text search, so the needle has to match the request's compact spacing.
    // Quotes inside a tool's own text are escaped in the body and do not match. Moving on by one
    // character finds the next result.
    for (std::size_t at = req.body.find("\"role\":\"tool\""); at != std::string::npos;
         at = req.body.find("\"role\":\"tool\"", at + 1)) {
      ++results;
    }
    // A turn goes through the branches in order: no results asks for search_mails, one result asks
    // for read_mail, two results give the answer.
    if (results == 0) {
      res.set_content(turn_tool_call("search_mails", R"({"query":"budget"})"), "application/json");
    } else if (results == 1) {
      res.set_content(turn_tool_call("read_mail", R"({"messageId":"m3"})"), "application/json");
    } else {
      res.set_content(kTurnAnswer, "application/json");
    }
  });
  // Binding comes before the serving thread starts, because the origin below needs the chosen
  // port.
  const int port = provider.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { provider.listen_after_bind(); });
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);

  auto pinned = testing::pin_core_package(KIV_BENCH_CORE, KIV_BENCH_PACK_SHA256);
  if (!pinned) {
    std::fprintf(stderr, "core package: %s\n", pinned.error().c_str());
    return 1;
  }
  auto account = std::make_shared<AccountState>();
  account->client.origin = "https://account.test";
  account->client.secrets = std::make_shared<bench::FixedKey>();
  auto runtime = std::make_shared<ExecutionRuntime>(account, std::make_shared<AiPrivateStore>());
  auto journal = std::make_shared<bench::MemoryFacts>();
  if (!runtime->store->installation.set(
          AiHostInstallation{"bench", "inst-1", journal, std::make_shared<bench::OneMailbox>()})) {
    std::fprintf(stderr, "installation refused\n");
    return 1;
  }
  AiHooks hooks;
  kiv::mail::AiConfig config;
  config.assistant = {"prov", "bench-model", origin + "/v1", "openai_chat"};
  if (!hooks.set_ai_config(config)) return 1;
  PreparationPorts back_end;
  // The runtime is shared by the chat turns and the bare operations, so both are measured on the
  // same account, store and journal.
  back_end.execution = runtime;
  back_end.config = &hooks;
  back_end.package = *pinned;
  back_end.drafts = std::make_shared<PendingDraftStore>(std::make_shared<DraftStorage>());

  ChatRunnerPorts ports;
  ports.config = &hooks;
  // Hands out a copy on each call, but reads the local by reference, so back_end and the hooks it
  // points to must outlive the runner.
  ports.back_end = [&back_end] { return back_end; };
  // A fixed time gives every turn the same clock reading.
  ports.clock = [] { return std::uint64_t{1'800'000'000}; };
  MailboxChatRunner runner(ports);
  TurnBenchMailbox mailbox;
  std::size_t events = 0;
  std::uint64_t tool_calls = 0;
  // Counts all events of all turns. The tool call figure is assigned, not added, so the last
  // egress event of a turn decides it.
  const ChatEventSink sink = [&](ChatEvent event) {
    ++events;
    if (const auto* egress = std::get_if<ChatEgressEvent>(&event)) tool_calls = egress->toolCalls;
  };
  int turn = 0;
  const auto chat = time_runs(iterations, [&] {
    ++turn;
    // The request counter runs on through the whole bench, so a turn's rounds are the difference
    // from this reading.
    const std::size_t requests_before = provider_requests.load();
    // Without the reset, a turn that sent no egress event would keep the 2 of the turn before and
    // pass the check below.
    tool_calls = 0;
    // A new conversation each time: the prompt stays the same size.
    auto done = runner.run({"op-" + std::to_string(turn), "What does the budget mail ask?",
                            "bench-" + std::to_string(turn)},
                           mailbox, sink);
    if (!done) {
      std::fprintf(stderr, "%s %s\n", done.error().code.c_str(), done.error().message.c_str());
      return false;
    }
    // Three model rounds and both tools, or the figure is not the turn's.
    const std::size_t rounds = provider_requests.load() - requests_before;
    // A turn that answered straight after the search, for example, would show 2 rounds and 1 tool
    // call and be rejected.
    if (rounds != 3 || tool_calls != 2) {
      std::fprintf(stderr, "turn had %zu rounds and %llu tool calls\n", rounds,
                   static_cast<unsigned long long>(tool_calls));
      return false;
    }
    return true;
  });
  // Uses the same back end, model and question but declares no tools, so the provider answers on
  // the first request. The operation is begun inside the timed part, as its start belongs to the
  // baseline.
  const auto bare = time_runs(iterations, [&] {
    auto op = begin_ai_operation(back_end, ModelSlot::assistant, config.assistant, "chat", "acc1");
    if (!op) {
      std::fprintf(stderr, "%s %s\n", op.error().code.c_str(), op.error().message.c_str());
      return false;
    }
    auto text = complete_text(*op, "Answer", "What does the budget mail ask?", kCompletionBudget);
    if (!text)
      std::fprintf(stderr, "%s %s\n", text.error().code.c_str(), text.error().message.c_str());
    return text.has_value();
  });

  // The bare runs have no sink, so the events counted are those of the chat turns alone.
  std::printf("iterations: %d, events per turn: %.1f\n", iterations,
              static_cast<double>(events) / iterations);
  // Three separate bare operations would cost about 3.00x. A lower figure means that a round
  // inside a turn costs less than an operation of its own.
  std::printf("chat turn, three rounds:      p50 %.2f ms  p95 %.2f ms  (%.2fx the bare call)\n",
              chat.p50_ms, chat.p95_ms, chat.p50_ms / bare.p50_ms);
  std::printf("bare operation + completion:  p50 %.2f ms  p95 %.2f ms\n", bare.p50_ms, bare.p95_ms);
  // The stop has to come first: it makes listen_after_bind return, and the join would otherwise
  // wait forever.
  provider.stop();
  serving.join();
  return 0;
}
