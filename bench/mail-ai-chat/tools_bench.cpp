// Times each mailbox tool of the assistant chat on a 100,000-message store
// read through a read-only connection, as a turn reads it, beside the bare
// message-source call the tool makes (its baseline): search_mails with a
// common word and with operators, read_mail, list_folders, unread_summary,
// thread_context and draft_reply (into an in-memory store); a search that
// matches nothing is reported apart. The store is filled as a sync fills it,
// so every message is pending for the word bound and the searches walk
// the messages (`walk_runs` calls each); then the bound is built in the
// batches the app runs after a sync (timed: batches, total, longest batch),
// and every tool runs again; then again with 1,000 messages queued anew;
// then the migration of a store from before the bound is timed (it leaves
// every message pending, writing nothing per message). Every answer of a later run must equal the
// walk's (over the walk's calls) or the bench fails. Wall and thread CPU time, and the load average
// around the run.
//   mail-ai-chat-tools [count=100000] [runs=300] [dir|-] [walk_runs=runs/10]
#include <fmt/format.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "app/ai/settings/source.h"
#include "app/sync/search_bound_refresh.h"
#include "base/json.h"
#include "mail-ai/chat/tools/executor.h"
#include "mail-ai/chat/tools/thread_context.h"
#include "mail-core/store/mail_store.h"
#include "mail-core/store/schema.h"
#include "mail-core/store/search_bound.h"

namespace {

using Clock = std::chrono::steady_clock;
using kiv::store::MailStore;
namespace ai = kiv::ai;

constexpr int kFolders = 20;
// Thread messages: one conversation of six spread over the store.
constexpr int kThreadEvery = 16661;

// std::exit does not run the destructors of main's locals or the clean-up at its end, so after a
// failure the store directory stays on disk.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "chat-tools-bench: %s\n", what.c_str());
  std::exit(1);
}

// Unwraps a result by moving its value out, or ends the program with the step's name and the error
// text. Set-up code can then be written as plain expressions.
template <class T>
T check(kiv::store::Result<T> r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, kiv::mail::format_mail_error(r.error())));
  return std::move(*r);
}
// A void result has no value to hand back, so this overload only checks. Being no template, it is
// preferred over the one above for such results.
void check(kiv::store::Result<void> r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, kiv::mail::format_mail_error(r.error())));
}

// Words with a skewed frequency, like mail text.
class Words {
 public:
  explicit Words(unsigned seed) : rng_(seed) {
    // The index makes each word unique and the remainder only varies its ending: word 3 is
    // "w3x89", since 3 x 7919 leaves 89 when divided by 97.
    for (int i = 0; i < 20000; ++i) vocabulary_.push_back(fmt::format("w{}x{}", i, i * 7919 % 97));
  }
  // Cubing a uniform number pushes the picks towards the start of the vocabulary: 0.5 becomes
  // 0.125, index 2500, so half of all picks come from the first 2,500 of 20,000 words.
  const std::string& pick() {
    double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    auto i = static_cast<std::size_t>(std::pow(u, 3.0) * static_cast<double>(vocabulary_.size()));
    // Rounding could bring the index up to the vocabulary's size, and the bound maps that to the
    // last word.
    return vocabulary_[std::min(i, vocabulary_.size() - 1)];
  }
  std::string text(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      if (i) out += ' ';
      out += pick();
    }
    return out;
  }
  const std::string& at(std::size_t i) const { return vocabulary_[i]; }

 private:
  std::mt19937 rng_;
  std::vector<std::string> vocabulary_;
};

// Counts the CPU time of the calling thread only, in milliseconds. Work a call hands to other
// threads shows up in the wall time but not here.
double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

struct Stats {
  double p50, p95;
};

// Takes the samples by value because it sorts them. They must not be empty: size() - 1 would wrap
// around and the lookup would read outside the vector.
Stats summarise(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  // The index is q times the size, rounded down and held to the last sample. With 30 samples the
  // p50 is index 15 and the p95 is index 28, from 28.5.
  auto at = [&](double q) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
  };
  return {at(0.50), at(0.95)};
}

struct Timing {
  Stats wall, cpu;
};

// `runs` calls of `call(i)`, timed one by one.
Timing time_runs(int runs, const std::function<void(int)>& call) {
  std::vector<double> walls, cpus;
  for (int i = 0; i < runs; ++i) {
    const auto wall = Clock::now();
    const double cpu = cpu_ms();
    call(i);
    // The wall sample is closed before the second CPU reading, so it holds the call and just the
    // first CPU reading. The CPU sample in turn takes in this push_back.
    walls.push_back(std::chrono::duration<double, std::milli>(Clock::now() - wall).count());
    cpus.push_back(cpu_ms() - cpu);
  }
  return {summarise(walls), summarise(cpus)};
}

std::string load_average() {
  double load[3] = {0, 0, 0};
  // getloadavg may deliver fewer than three values or fail. The load is only printed for
  // information, so either case gives a word and does not end the run.
  if (getloadavg(load, 3) != 3) return "unknown";
  return fmt::format("{:.2f} {:.2f} {:.2f}", load[0], load[1], load[2]);
}

// Only collects what the tools append. One object serves all calls and is never emptied, so it
// grows over the whole run.
class Events final : public ai::ToolEventBuffer {
 public:
  void append(ai::ToolEvent event) override { events.push_back(std::move(event)); }
  std::vector<ai::ToolEvent> events;
};

class Drafts final : public ai::ToolDraftStore {
 public:
  std::expected<std::string, ai::AiError> save_owned_draft(
      std::string_view principal, const ai::ReplyDraftRecord& record) override {
    saved.emplace_back(std::string(principal), record);
    // The id is numbered after the draft has been added, so the first one ends in 000000000001. No
    // two calls return the same id, which is why draft answers cannot be compared between runs.
    return fmt::format("00000000-0000-4000-8000-{:012}", saved.size());
  }
  std::vector<std::pair<std::string, ai::ReplyDraftRecord>> saved;
};

std::string raw_message(const std::string& from_name, const std::string& from_addr,
                        const std::string& subject, const std::string& body) {
  return fmt::format(
      "From: {} <{}>\r\nTo: bench@example.test\r\nSubject: {}\r\nDate: Tue, 02 Jan 2024 03:04:05 "
      "+0000\r\nMessage-ID: <{}@bench.example>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; "
      "charset=utf-8\r\n\r\n{}\r\n",
      from_name, from_addr, subject, from_addr, body);
}

// Fills the store in order of reference: the account, the folders, then the messages naming both.
// All random text comes from the one Words object, so the order of the draws below decides the
// content of every later row.
void fill_store(const MailStore& store, long count, Words& words) {
  check(kiv::store::execute_batch(
            store,
            "INSERT INTO accounts (id, display_name, email, imap_host, imap_port, imap_tls, "
            "smtp_host, smtp_port, smtp_tls, auth_method) VALUES ('acc', 'Bench', "
            "'bench@example.test', 'imap.example.test', 993, 'ssl', 'smtp.example.test', 465, "
            "'ssl', 'password')"),
        "account");
  for (int f = 0; f < kFolders; ++f) {
    check(kiv::store::execute_batch(
              store, fmt::format("INSERT INTO folders (id, account_id, name, path) VALUES "
                                 "('f{0}', 'acc', 'Folder {0}', 'Folder{0}')",
                                 f)),
          "folder");
  }
  auto insert = check(
      kiv::store::prepare(store,
                          "INSERT INTO messages (id, account_id, folder_id, uid, message_id, "
                          "subject, from_name, from_addr, to_addr, date, seen, size, preview, raw) "
                          "VALUES (?1,'acc',?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)"),
      "prepare insert");
  constexpr long kBatch = 1000;
  // The inner loop advances the counter, and the outer one only opens the next transaction. A
  // count of 2500 is written as 1000, 1000 and 500 rows, so the cost of a commit is spread over
  // its batch.
  for (long done = 0; done < count;) {
    auto tx = check(kiv::store::Transaction::begin(store), "begin");
    for (long end = std::min(count, done + kBatch); done < end; ++done) {
      std::string subject = words.text(6);
      // Rows 5, 16666, 33327 and so on get the conversation's subject, and only row 5 lacks "Re:
      // ". The random subject is drawn first even when it is replaced, so the words of the
      // following rows do not depend on this choice.
      if (done % kThreadEvery == 5) {
        subject = (done < kThreadEvery ? "" : "Re: ") + std::string("Project Atlas rollout plan");
      }
      const std::string from_name = words.pick();
      const std::string from_addr = fmt::format("{}@{}.example", words.pick(), words.pick());
      const std::string preview = words.text(20);
      // The body begins with the preview text, so the preview column agrees with the stored
      // source.
      const std::string body = preview + " " + words.text(100);
      const std::string raw = raw_message(from_name, from_addr, subject, body);
      const std::vector<std::uint8_t> bytes(raw.begin(), raw.end());
      const std::string id = fmt::format("m{:07}", done);
      // The statement is prepared once and reused for each row, so it has to be reset before new
      // values are bound.
      insert.reset()
          .bind_text(1, id)
          .bind_text(2, fmt::format("f{}", done % kFolders))
          .bind_int(3, done + 1)
          .bind_text(4, fmt::format("<{}@bench.example>", id))
          .bind_text(5, subject)
          .bind_text(6, from_name)
          .bind_text(7, from_addr)
          .bind_text(8, fmt::format("{}@{}.example", words.pick(), words.pick()))
          .bind_text(9, "2024-01-02T03:04:05+00:00")
          .bind_int(10, done % 3 == 0 ? 0 : 1)
          .bind_int(11, static_cast<std::int64_t>(raw.size()))
          .bind_text(12, preview);
      // The vector lives until the end of this pass, so the bytes are still there when the
      // statement runs.
      insert.bind_blob(13, bytes);
      check(insert.run(), "insert");
    }
    check(tx.commit(), "commit");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering makes each finished line appear at once even when the output goes to a pipe or
  // a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Has to come before the first store is opened, because SQLite takes library-wide configuration
  // only until it is initialised.
  kiv::store::configure_sqlite_library();
  const long count = argc > 1 ? std::atol(argv[1]) : 100000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 300;
  std::filesystem::path dir;
  bool remove_dir = false;
  // A directory named on the command line is kept after the run. With "-" or no argument a
  // temporary one is created and removed at the end.
  if (argc > 3 && std::string_view(argv[3]) != "-") {
    dir = argv[3];
  } else {
    std::string templ =
        (std::filesystem::temp_directory_path() / "kiv-chat-tools-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's writable buffer, and
    // the path may be copied only afterwards.
    if (!mkdtemp(templ.data())) die("mkdtemp failed");
    dir = templ;
    remove_dir = true;
  }
  // With the defaults this is 300 / 10 = 30, and with 5 runs the 0 is raised to 1. It must not
  // exceed the run count, since the later runs have to repeat every call the walk kept. The clamp
  // itself needs a run count of at least 1.
  const int walk_runs = std::clamp(argc > 4 ? std::atoi(argv[4]) : runs / 10, 1, runs);
  Words words(11);
  {
    // The inner scope closes this writing connection before the reader is opened, and the reader
    // relies on the migrated store file being there.
    MailStore writer = check(kiv::store::open_and_migrate_store(dir.string()), "open");
    const auto start = Clock::now();
    fill_store(writer, count, words);
    std::printf("store: %ld messages with their sources in %.1f s\n", count,
                std::chrono::duration<double>(Clock::now() - start).count());
  }
  MailStore reader = check(
      kiv::store::open_store_connection((dir / std::string(kiv::store::kStoreFileName)).string()),
      "open read-only");
  kiv::app::AppMessageSource app_source("acc", reader);
  Events events;
  Drafts drafts;
  std::printf("load average before: %s\n", load_average().c_str());

  // A generator of its own keeps the choice of ids independent of how many words the filling drew.
  std::mt19937 rng(5);
  std::vector<std::string> ids;
  for (int i = 0; i < runs; ++i) {
    // One id for each possible call index, so ids[i] is in range for every run of up to that many
    // calls. The distribution includes both ends, hence count - 1.
    ids.push_back(fmt::format("m{:07}", std::uniform_int_distribution<long>(0, count - 1)(rng)));
  }
  // The newest message of the conversation; it has fewer than ten others,
  // so its lookup reads the whole mailbox.
  const long last_thread = 5 + kThreadEvery * ((count - 1 - 5) / kThreadEvery);
  // With 100,000 messages the division (100000 - 1 - 5) / 16661 gives 6, so the row is 5 + 6 x
  // 16661 = 99971 and the id m0099971. The store needs at least six messages for this row to
  // exist.
  const std::string thread_id = fmt::format("m{:07}", last_thread);
  // Index 3 lies near the crowded start of the vocabulary and comes up in about one pick in 190;
  // index 40, used as the sender, in about one in 960.
  const std::string common = words.at(3);
  const std::string sender = words.at(40);

  // The label and the tool's name are separate fields because several rows time the same tool with
  // different arguments. Both functions receive the call's index, so a tool and its baseline work
  // on the same message.
  struct Row {
    std::string name;
    std::string tool;
    std::function<kiv::json::Value(int)> args;
    std::function<void(int)> baseline;  // empty: none
  };
  auto query_baseline = [&](std::string query, std::optional<std::uint32_t> limit) {
    // The query and the limit are captured by value, because they are parameters that are gone
    // when the returned function runs. The source is a local of main and may be held by reference.
    return [&app_source, query, limit](int) {
      ai::SearchMailsArgs args{query, std::nullopt, limit};
      if (!app_source.load_thread(ai::search_query_of(args))) die("baseline search");
    };
  };
  const std::vector<Row> rows = {
      {"search_mails (common word)", "search_mails",
       [&](int) {
         return kiv::json::Value{{"query", common}};
       },
       query_baseline(common, {})},
      {"search_mails (from: + word, limit 50)", "search_mails",
       [&](int) {
         return kiv::json::Value{{"query", "from:" + sender + " " + common}, {"limit", 50}};
       },
       query_baseline("from:" + sender + " " + common, 50)},
      {"read_mail", "read_mail",
       [&](int i) {
         return kiv::json::Value{{"messageId", ids[i]}};
       },
       [&](int i) {
         if (!app_source.load_message(ids[i])) die("baseline load");
       }},
      {"list_folders", "list_folders", [](int) { return kiv::json::Value::object(); }, {}},
      {"unread_summary", "unread_summary", [](int) { return kiv::json::Value::object(); },
       [&](int) {
         ai::ThreadQuery q;
         q.limit = ai::kUnreadScanLimit;
         if (!app_source.load_thread(q)) die("baseline unread");
       }},
      {"thread_context", "thread_context",
       [&](int) {
         return kiv::json::Value{{"messageId", thread_id}};
       },
       [&](int) {
         // The baseline makes two source calls, the message and then a search on its subject. The
         // words must stay equal to the subject fill_store writes, and they leave out "Re: " so
         // that they fit the first message too.
         ai::ThreadQuery q;
         q.terms = {"Project Atlas rollout plan"};
         q.limit = ai::kThreadContextLimit;
         if (!app_source.load_message(thread_id) || !app_source.load_thread(q)) die("baseline");
       }},
      {"draft_reply", "draft_reply",
       [&](int i) {
         return kiv::json::Value{{"messageId", ids[i]},
                                 {"body", "Thanks, noted. I will reply by Friday."}};
       },
       [&](int i) {
         if (!app_source.load_message(ids[i])) die("baseline load");
       }},
      {"search_mails (no match: full scan, apart)", "search_mails",
       [](int) {
         return kiv::json::Value{{"query", "zq-no-such-word"}};
       },
       query_baseline("zq-no-such-word", {})},
  };

  // One tool call's answer text.
  auto call_tool = [&](const Row& row, const kiv::json::Value& args) {
    // The set of read ids and the source around it are new for each call, so nothing one call has
    // read can change the answer of the next. The events and drafts, by contrast, are shared.
    ai::ReadMessageIds read;
    ai::ChatToolsMessageSource source(app_source, read);
    // The turn time is a constant, so the answers cannot vary with the clock between the runs that
    // are compared.
    const ai::ChatToolContext context{.source = source,
                                      .account_id = "acc",
                                      .principal = "bench@example.test",
                                      .events = events,
                                      .drafts = &drafts,
                                      .turn_time = 1767225600};
    auto result = ai::execute_assistant_tool(row.tool, args, context);
    auto* ok = std::get_if<ai::DispatchSucceeded>(&result);
    if (!ok) die(row.name + " failed: " + std::get<ai::DispatchFailed>(result).reason);
    // The lambda's return type is deduced as a plain string, so the text is copied out before the
    // result it belongs to is destroyed.
    return ok->result.get_ref<const std::string&>();
  };
  // Every answer of a run but the drafts' (each draft gets a new id), the
  // first `walk_runs` calls of each tool.
  using Answers = std::vector<std::vector<std::string>>;
  // Times all rows with the given number of calls and returns the answers kept for comparison, one
  // list per row in the order of the table. The caller must pass at least walk_runs calls, or the
  // lists come out shorter than the walk's.
  auto run_rows = [&](const std::string& label, int calls) {
    std::printf("%s\n%-42s %-20s %-20s %s\n", label.c_str(), "tool", "wall p50/p95 ms",
                "cpu p50/p95 ms", "baseline wall p50/p95 ms, tool/baseline p50");
    Answers answers;
    for (const Row& row : rows) {
      std::vector<kiv::json::Value> args;
      // All arguments are built before the clock starts, so the figures leave out the making of
      // the JSON.
      for (int i = 0; i < calls; ++i) args.push_back(row.args(i));
      std::size_t result_bytes = 0;
      auto& mine = answers.emplace_back();
      const Timing tool = time_runs(calls, [&](int i) {
        std::string answer = call_tool(row, args[i]);
        // The size is read before the string is moved away. Each call overwrites it, so the
        // printed figure is that of the last call.
        result_bytes = answer.size();
        if (row.tool != "draft_reply" && i < walk_runs) mine.push_back(std::move(answer));
      });
      std::string base = "-";
      if (row.baseline) {
        // The baseline runs right after its tool and over the same indexes. The ratio compares the
        // two p50 wall times, and a baseline of zero prints as x0.00 and avoids the division.
        const Timing b = time_runs(calls, row.baseline);
        base = fmt::format("{:8.3f}/{:<8.3f} x{:.2f}", b.wall.p50, b.wall.p95,
                           b.wall.p50 > 0 ? tool.wall.p50 / b.wall.p50 : 0.0);
      }
      std::printf("%-42s %8.3f/%-8.3f    %8.3f/%-8.3f    %s (result %zu bytes)\n", row.name.c_str(),
                  tool.wall.p50, tool.wall.p95, tool.cpu.p50, tool.cpu.p95, base.c_str(),
                  result_bytes);
    }
    return answers;
  };
  // Compares row by row and call by call. The list for draft_reply is empty on both sides, so it
  // never causes a difference. The verdict is printed before the program ends on a mismatch.
  auto expect_same = [](const Answers& a, const Answers& b, const char* what) {
    const bool same = a == b;
    std::printf("same answers as the walk %s: %s\n", what, same ? "yes" : "NO");
    if (!same) die(std::string("answers differ ") + what);
  };
  const std::string store_file = (dir / std::string(kiv::store::kStoreFileName)).string();
  MailStore writer = check(kiv::store::open_main_store(store_file), "open writer");
  auto queued = [&] {
    return check(kiv::store::count_search_bound_pending(writer, count + 1), "count queued");
  };

  std::printf("queued for the word bound: %ld\n", static_cast<long>(queued()));
  // These answers are the reference for both later comparisons, so this run has to happen while
  // the whole store is still queued.
  const Answers walked = run_rows(
      fmt::format("before: every message queued, the searches walk ({} calls):", walk_runs),
      walk_runs);

  // As the app does after a sync: batches, each its own transaction.
  {
    std::vector<double> holds;
    std::uint64_t rows_done = 0;
    const auto start = Clock::now();
    const double cpu = cpu_ms();
    for (;;) {
      const auto from = Clock::now();
      auto done = check(
          kiv::store::store_refresh_search_bound(writer, kiv::app::sync::kSearchBoundBatchRows),
          "refresh");
      // The refresh and the merge are recorded as separate holds, because the longest single one
      // is what matters to others waiting for the store.
      holds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - from).count());
      rows_done += done.indexed;
      // A pass that indexed nothing has nothing to merge. The test for more work comes after this
      // block, so the last batch that indexed rows gets its merge step too.
      if (done.indexed > 0) {
        const auto merge_from = Clock::now();
        check(kiv::store::store_merge_search_bound(writer, kiv::app::sync::kSearchBoundMergePages),
              "merge");
        holds.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - merge_from).count());
      }
      if (!done.more) break;
    }
    const double total = std::chrono::duration<double>(Clock::now() - start).count();
    const Stats batch = summarise(holds);
    // At least one hold has been recorded by now, as the loop pushes before it can end, so the
    // percentiles and the maximum have data. The time per row divides by at least 1 in case no row
    // was indexed.
    std::printf(
        "bound built: %llu rows in batches of %u each with a merge step (%zu holds), %.1f s (cpu "
        "%.1f s, %.0f us a row); hold p50/p95/max %.1f/%.1f/%.1f ms\n",
        static_cast<unsigned long long>(rows_done), kiv::app::sync::kSearchBoundBatchRows,
        holds.size(), total, (cpu_ms() - cpu) / 1e3,
        total * 1e6 / static_cast<double>(std::max<std::uint64_t>(rows_done, 1)), batch.p50,
        batch.p95, *std::max_element(holds.begin(), holds.end()));
  }
  expect_same(walked, run_rows("with the word bound built:", runs), "with the bound built");

  // Queues the newest rows again on top of the finished bound, so that the next run meets both
  // states at once. With the default count the thread_context message, row 99971, is among them.
  check(kiv::store::execute_batch(writer,
                                  "INSERT INTO search_bound_pending (message_pk) SELECT id FROM "
                                  "messages ORDER BY rowid DESC LIMIT 1000"),
        "queue 1000");
  expect_same(walked, run_rows("with the bound built and the newest 1,000 messages queued:", runs),
              "with 1,000 queued");

  {
    // Takes away the bound's triggers and tables, its queue included, so that the migration below
    // has them to create again. This destroys the state the earlier runs used, so it has to come
    // last.
    check(kiv::store::execute_batch(
              writer,
              "DROP TRIGGER search_bound_queue_update; DROP TRIGGER search_bound_queue_delete; "
              "DROP TABLE search_bound_mark; DROP TABLE search_bound_text; "
              "DROP TABLE search_bound_people; DROP TABLE search_bound_rows; "
              "DROP TABLE search_bound_pending"),
          "drop the bound");
    const auto start = Clock::now();
    check(kiv::store::migrate_store(writer), "migrate");
    // The count in this line also checks the migration: it reads the queue table dropped above,
    // and the program ends with an error if that table is not back.
    std::printf(
        "opening a store from before the bound (every message pending): %.2f s, %ld pending\n",
        std::chrono::duration<double>(Clock::now() - start).count(), static_cast<long>(queued()));
  }
  // With the defaults draft_reply has been called 30 + 300 + 300 = 630 times by now, once per call
  // in each of the three runs.
  std::printf("load average after: %s; %d runs each; %zu drafts kept in memory\n",
              load_average().c_str(), runs, drafts.saved.size());
  // Deletes only the directory this program made itself. Both connections are still open here,
  // which a POSIX system allows: the names go at once and the space when the files are closed.
  if (remove_dir) std::filesystem::remove_all(dir);
  return 0;
}
