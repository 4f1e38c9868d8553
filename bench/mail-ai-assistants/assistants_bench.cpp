// Times the assistants' two heavy paths. The summary: one whole
// `summarize_thread` over a scripted 10-message thread (about 1.5 KB of
// text each) through the real core against a provider that answers at
// once, beside the bare completion of the same prompt size (the core
// host's own cost, the baseline). The score: `ai_phish_score` on a 25 MiB
// stored message (store read, MIME parse, the ten rules) beside a 25 KiB
// one.
//   mail-ai-assistants-bench [iterations]
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/ai/assist/phish.h"
#include "app/app_state.h"
#include "bench/support/ai_bench_ports.h"
#include "bench/support/run_figures.h"
#include "mail-ai/account/session.h"
#include "mail-ai/assist/operation.h"
#include "mail-ai/assist/thread_summary.h"
#include "mail-ai/backend/ai_backend.h"
#include "mail-ai/settings/core_calls.h"
#include "mail-ai/tests/corehost/staged_core.h"
#include "mail-core/store/mail_store.h"
#include "mail-core/store/schema.h"
#include "tests/support/servers/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace kiv::ai;

// The messages are built once in the constructor and only read afterwards through const methods,
// so every timed run sees the same thread.
class Thread final : public AiMessageSource {
 public:
  Thread() {
    for (int i = 1; i <= 10; ++i) {
      std::string body;
      // Line numbers 0 to 9 give lines of 63 bytes in message 1 and 10 to 19 give 64, so its body
      // is 10 x 63 + 10 x 64 = 1270 bytes before the headers.
      for (int line = 0; line < 20; ++line) {
        body += "Line " + std::to_string(line) + " of message " + std::to_string(i) +
                ": the budget, the dates and who signs off.\r\n";
      }
      // The keys run from m1 to m10 and must match the ids load_thread hands out. Only the first
      // message has the bare subject; the other nine carry "Re: " before the same words.
      messages_["m" + std::to_string(i)] =
          "From: Person " + std::to_string(i) + " <p" + std::to_string(i) +
          "@example.test>\r\nTo: me@example.test\r\nSubject: " + (i == 1 ? "" : "Re: ") +
          "Budget 2027\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
          body;
    }
  }
  std::expected<std::string, std::string> resolve_account() const override { return "acc1"; }
  bool supports_drafts() const override { return false; }
  // The query is ignored and the whole thread comes back, from m10 down to m1. An entry holds just
  // the id and the mailbox, which is the account resolve_account names; the text has to be fetched
  // through load_message.
  std::expected<std::vector<ThreadEntry>, std::string> load_thread(
      const ThreadQuery&) const override {
    std::vector<ThreadEntry> out;
    for (int i = 10; i >= 1; --i) {
      ThreadEntry entry;
      entry.id = "m" + std::to_string(i);
      entry.mailbox_id = "acc1";
      out.push_back(std::move(entry));
    }
    return out;
  }
  std::expected<std::optional<std::string>, std::string> load_message(
      std::string_view reference) const override {
    auto found = messages_.find(std::string(reference));
    // An unknown reference is a successful call with an empty optional, which keeps "no such
    // message" apart from an error.
    if (found == messages_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::map<std::string, std::string> messages_;
};

using kiv::bench::Figures;
using kiv::bench::time_runs;

// A stored message of about `bytes` bytes: a phishing-ish text part and a
// base64 attachment making up the rest.
std::string big_message(std::size_t bytes) {
  std::string raw =
      "From: \"PayPal Service\" <service@paypa1.test>\r\nTo: me@example.test\r\nSubject: "
      "URGENT invoice\r\nReply-To: x@elsewhere.test\r\nMIME-Version: 1.0\r\nContent-Type: "
      "multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
      "<p>Dear Customer, please enter your password today.</p>"
      "<a href=\"http://login.test/\">https://paypal.test/</a>\r\n--b\r\nContent-Type: "
      "application/pdf; name=a.pdf\r\nContent-Disposition: attachment; filename=a.pdf\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n";
  // 76 characters are 19 complete base64 groups, so each line decodes to 57 bytes and needs no
  // padding wherever the loop stops. A line adds 78 bytes with its line end, so with the 7 bytes
  // of the closing boundary the result is 7 to 84 bytes longer than asked for, as long as the
  // opening text is shorter than the target.
  const std::string line(76, 'Q');
  while (raw.size() < bytes) raw += line + "\r\n";
  raw += "--b--\r\n";
  return raw;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number makes atoi return 0, and the lower bound turns that, like a negative
  // count, into one run.
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  httplib::Server provider;
  // The pattern matches any path, so the answer does not depend on what the client appends to the
  // configured base address. The reply is a constant, which keeps the provider's share of the
  // timing small.
  provider.Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"【对方要什么】无\n【已定什么】无\n【等你什么】无"},"finish_reason":"stop"}],"usage":{"prompt_tokens":30,"completion_tokens":2,"total_tokens":32}})",
        "application/json");
  });
  // Binding before the thread starts yields the free port at once, so the origin can be built
  // without waiting for the server loop.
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
  // The summariser slot points at the loopback server above. The same settings are passed to the
  // bare operation later, so both measurements talk to the same endpoint and model.
  config.summarizer = {"prov", "bench-model", origin + "/v1", "openai_chat"};
  if (!hooks.set_ai_config(config)) return 1;
  PreparationPorts back_end;
  back_end.execution = runtime;
  // Only the address of the hooks is stored, so they must live as long as the ports are used. Both
  // are locals of main, and the hooks are declared first.
  back_end.config = &hooks;
  back_end.package = *pinned;

  Thread thread;
  std::size_t prompt_chars = 0;
  const auto summary = time_runs(iterations, [&] {
    auto done = summarize_thread(hooks, back_end, "m1", thread);
    if (!done)
      std::fprintf(stderr, "%s %s\n", done.error().code.c_str(), done.error().message.c_str());
    // A run counts as good only when the summary covered all ten messages; one that silently
    // dropped some would otherwise look fast.
    return done && done->message_count == 10;
  });
  // The same prompt size through a bare operation and completion.
  const std::string filler(7600, 'x');
  // Each run begins a new operation, so the baseline includes that set-up as well as the
  // completion. It loads no messages, which is what separates it from the summary.
  const auto bare = time_runs(iterations, [&] {
    auto op = begin_ai_operation(back_end, ModelSlot::summarizer, config.summarizer,
                                 "thread_summary", "acc1");
    if (!op) return false;
    // The reported size is the 7600 filler characters alone, without the tags and the instruction
    // sent along with them.
    prompt_chars = filler.size();
    auto text =
        complete_text(*op, "Summarise", "<content>\n" + filler + "\n</content>", kCompletionBudget);
    return text.has_value();
  });

  auto dir = kiv::testing::TempDir::create("kiv-assist-bench");
  if (!dir) return 1;
  auto store = kiv::store::open_and_migrate_store(dir->path().string());
  if (!store) return 1;
  // The shifts give 26,214,400 and 25,600 bytes as targets, a factor of 1024 between the two
  // messages.
  const std::string big = big_message(25u << 20), small = big_message(25u << 10);
  // Returns false if preparing or running the statement fails, which lets the seeding below chain
  // the calls.
  auto insert = [&](const char* id, const std::string& raw) {
    auto stmt = kiv::store::prepare(
        *store,
        "INSERT INTO messages (id, account_id, folder_id, uid, subject, from_name, from_addr, "
        "seen, deleted, preview, raw) VALUES (?1, 'acc1', 'f1', ?2, 's', 'n', 'a@x.test', 0, 0, "
        "'', ?3)");
    if (!stmt) return false;
    const std::vector<std::uint8_t> bytes(raw.begin(), raw.end());
    // The first letter of the id picks the uid: "big" gets 1 and "small" gets 2, so the two rows
    // differ within their shared folder. The byte vector is a named local and is still alive when
    // run() executes.
    stmt->bind_text(1, id).bind_int(2, id[0] == 'b' ? 1 : 2).bind_blob(3, bytes);
    return stmt->run().has_value();
  };
  // The order matters: the account and the folder go in before the messages that name them, and &&
  // stops at the first step that fails.
  const bool seeded =
      kiv::store::execute_batch(
          *store,
          "INSERT INTO accounts (id, display_name, email, imap_host, imap_port, imap_tls, "
          "smtp_host, smtp_port, smtp_tls, auth_method) VALUES ('acc1', 'Me', 'me@x.test', "
          "'127.0.0.1', 1, 'ssl', '127.0.0.1', 1, 'ssl', 'password');"
          "INSERT INTO folders (id, account_id, name, path) VALUES ('f1', 'acc1', 'INBOX', "
          "'INBOX');")
          .has_value() &&
      insert("big", big) && insert("small", small);
  if (!seeded) {
    std::fprintf(stderr, "store seeding failed\n");
    return 1;
  }
  // The store is moved into the state here, so the insert helper, which refers to the local store,
  // must not be called after this point.
  kiv::app::AppState state(std::move(*store));
  // Every run repeats the whole command for the same id, and a run is good when its envelope
  // reports ok.
  auto score = [&](const char* id) {
    return time_runs(iterations, [&] {
      auto envelope = kiv::app::commands::ai_phish_score(state, id);
      return envelope.ok();
    });
  };
  const auto big_score = score("big");
  const auto small_score = score("small");

  std::printf("iterations: %d\n", iterations);
  std::printf("thread summary, 10 messages:   p50 %.2f ms  p95 %.2f ms  (%.2fx the bare call)\n",
              summary.p50_ms, summary.p95_ms, summary.p50_ms / bare.p50_ms);
  std::printf("bare operation + completion:   p50 %.2f ms  p95 %.2f ms  (%zu characters)\n",
              bare.p50_ms, bare.p95_ms, prompt_chars);
  std::printf("ai_phish_score, %zu bytes: p50 %.2f ms  p95 %.2f ms  (%.1fx the 25 KiB one)\n",
              big.size(), big_score.p50_ms, big_score.p95_ms,
              big_score.p50_ms / small_score.p50_ms);
  std::printf("ai_phish_score, %zu bytes:    p50 %.2f ms  p95 %.2f ms\n", small.size(),
              small_score.p50_ms, small_score.p95_ms);
  // The serving thread stays inside listen_after_bind until the server is stopped, so joining it
  // first would wait for ever.
  provider.stop();
  serving.join();
  return 0;
}
