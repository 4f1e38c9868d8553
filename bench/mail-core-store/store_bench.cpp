// The mail store at size: inserts synthetic messages with their full-text
// rows in batches, then times the first page (limit 50) of a ranked keyword
// search and of a folder's message list, and the mailbox commands
// `folder_list`, `mail_list` (100) and `mail_get_body` (a 200 KiB HTML
// newsletter) against their store and parser baselines; then the search
// commands on the same messages, a tenth of which carry a PDF or image
// attachment: the first page (limit 50) of `ai_search_unified` for a common
// word, a CJK phrase, "has:pdf", "from:" and a mixed query, `ai_search`, and
// a structured query that matches nothing (a full scan); then the ranked
// search's first page for each query class (words from nearly every message
// to rare ones, a word that begins others, two words, phrases) with today's
// page statement beside it, the two alternating, and notmuch's first page on
// the same messages written as a maildir, its same-run peer; before that,
// the search box's whole first page (`ai_search_unified`) of each class
// against notmuch's, in rounds whose sides alternate (KIV_BENCH_ROUNDS, at
// least 3), as the median and range of the rounds' ratios; last, the
// common word's first page step by step.
//   mail-core-store-bench [count=100000] [batch=1000] [queries=300] [dir]
// The store file goes to a temporary directory (or `dir`) and is removed.
// notmuch and python3-notmuch2 come from scripts/install-bench-deps;
// KIV_BENCH_NOTMUCH=0 leaves the peer out.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>
#include <algorithm>
#include <array>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <sqlite3.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "app/ai/search/search.h"
#include "app/ai/search/unified_search.h"
#include "app/app_state.h"
#include "app/commands/navigation.h"
#include "bench/mail-core-store/full_rank.h"
#include "mail-core/content/fts_terms.h"
#include "mail-core/content/mime.h"
#include "mail-core/store/folders.h"
#include "mail-core/store/fts.h"
#include "mail-core/store/mail_store.h"
#include "mail-core/store/messages.h"
#include "mail-core/store/schema.h"
#include "mail-core/store/search.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using kiv::store::MailStore;

constexpr int kFolders = 20;
constexpr std::uint32_t kPage = 50;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "store-bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T check(kiv::store::Result<T> r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, kiv::mail::format_mail_error(r.error())));
  return std::move(*r);
}
void check(kiv::store::Result<void> r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, kiv::mail::format_mail_error(r.error())));
}

// Words with a skewed frequency, like mail text: a few very common words
// and a long tail.
class Words {
 public:
  explicit Words(unsigned seed) : rng_(seed) {
    for (int i = 0; i < 20000; ++i) vocabulary_.push_back(fmt::format("w{}x{}", i, i * 7919 % 97));
  }
  const std::string& pick() {
    double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    auto i = static_cast<std::size_t>(std::pow(u, 3.0) * static_cast<double>(vocabulary_.size()));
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
  std::mt19937& rng() { return rng_; }

 private:
  std::mt19937 rng_;
  std::vector<std::string> vocabulary_;
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of this thread: on a shared, loaded machine wall time also
// measures the neighbours, so both are reported.
double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

// One timed run: wall and CPU milliseconds.
struct Timer {
  Clock::time_point wall = Clock::now();
  double cpu = cpu_ms();
  void record(std::vector<double>& walls, std::vector<double>& cpus) const {
    walls.push_back(ms_since(wall));
    cpus.push_back(cpu_ms() - cpu);
  }
};

struct Stats {
  double p50, p95, max;
};

Stats summarise(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
  };
  return {at(0.50), at(0.95), samples.back()};
}

void report(const char* name, const std::vector<double>& walls, const std::vector<double>& cpus) {
  Stats w = summarise(walls);
  Stats c = summarise(cpus);
  std::printf("%-44s wall p50 %7.3f p95 %7.3f ms | cpu p50 %7.3f p95 %7.3f ms (%zu runs)\n", name,
              w.p50, w.p95, c.p50, c.p95, walls.size());
}

// A newsletter of about `size` bytes: a plain part, and an HTML part of
// tables, styled paragraphs, links and remote images.
std::string newsletter_source(std::size_t size) {
  std::string html =
      "<html><head><style>p{color:#333}.c{font:14px sans-serif}</style></head>"
      "<body><table width=\"600\">";
  for (int row = 0; html.size() < size; ++row) {
    html += fmt::format(
        "<tr><td class=\"c\"><img src=\"https://img.shop.example/p{0}.jpg\" width=\"120\">"
        "</td><td><p style=\"margin:0 0 8px\">Offer {0}: a product with a long description "
        "&amp; a price of &euro;{0}.99</p><a href=\"https://shop.example/p/{0}?utm=mail\">"
        "Buy now</a></td></tr>\n",
        row);
  }
  html +=
      "</table><img src=\"https://track.shop.example/open.gif\" width=1 height=1>"
      "</body></html>";
  return "From: Shop <news@shop.example>\r\nSubject: Weekly offers\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/alternative; boundary=alt\r\n\r\n--alt\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\nWeekly offers\r\n--alt\r\n"
         "Content-Type: text/html; charset=utf-8\r\n\r\n" +
         html + "\r\n--alt--\r\n";
}

kiv::platform::Task<void> keep(std::optional<kiv::app::Envelope>& out,
                               kiv::platform::Task<kiv::app::Envelope> task) {
  out = co_await std::move(task);
}

// Runs a command body to its end on this thread.
kiv::app::Envelope run_command(kiv::platform::Task<kiv::app::Envelope> task) {
  boost::asio::io_context io;
  std::optional<kiv::app::Envelope> out;
  boost::asio::co_spawn(io, keep(out, std::move(task)), [](std::exception_ptr e) {
    if (e) die("command threw");
  });
  io.run();
  if (!out) die("command did not finish");
  return std::move(*out);
}

// FTS5 auxiliary functions that each do one of the things bm25 does for
// every match: nothing beyond the call, the row's length in tokens, and a
// walk over the row's hits.
void aux_call_only(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* out, int,
                   sqlite3_value**) {
  sqlite3_result_double(out, static_cast<double>(api->xRowid(fts) % 997));
}
void aux_document_length(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* out, int,
                         sqlite3_value**) {
  int tokens = 0;
  api->xColumnSize(fts, -1, &tokens);
  sqlite3_result_double(out, -tokens);
}
void aux_hit_walk(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* out, int,
                  sqlite3_value**) {
  int hits = 0;
  api->xInstCount(fts, &hits);
  double weight = 0;
  for (int i = 0; i < hits; ++i) {
    int phrase = 0, column = 0, offset = 0;
    api->xInst(fts, i, &phrase, &column, &offset);
    weight += column;
  }
  sqlite3_result_double(out, -weight);
}

void register_step_functions(const MailStore& store) {
  fts5_api* api = nullptr;
  auto stmt = check(kiv::store::prepare(store, "SELECT fts5(?1)"), "prepare fts5");
  sqlite3_bind_pointer(stmt.raw(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  check(stmt.run(), "fts5 api");
  if (!api) die("no fts5 api");
  api->xCreateFunction(api, "bench_call_only", nullptr, aux_call_only, nullptr);
  api->xCreateFunction(api, "bench_document_length", nullptr, aux_document_length, nullptr);
  api->xCreateFunction(api, "bench_hit_walk", nullptr, aux_hit_walk, nullptr);
}

bool notmuch_wanted() {
  const char* v = std::getenv("KIV_BENCH_NOTMUCH");
  return !v || std::string(v) != "0";
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// One message as a maildir file for notmuch: the texts the store indexes.
void write_maildir_message(const std::filesystem::path& maildir, long index, const std::string& id,
                           const std::string& subject, const std::string& from_name,
                           const std::string& from_addr, const std::string& to_addr,
                           const std::string& body) {
  std::ofstream out(maildir / "cur" / (id + ":2,S"), std::ios::binary);
  const long minutes = index % 60, hours = index / 60 % 24, days = index / 1440 % 28 + 1;
  out << "From: " << from_name << " <" << from_addr << ">\r\nTo: " << to_addr
      << "\r\nSubject: " << subject
      << fmt::format("\r\nDate: {:02} Jan 2024 {:02}:{:02}:00 +0000\r\n", days, hours, minutes)
      << "Message-ID: <" << id << "@bench.example>\r\nMIME-Version: 1.0\r\n"
      << "Content-Type: text/plain; charset=utf-8\r\n\r\n"
      << body << "\r\n";
  if (!out) die("maildir write");
}

struct PeerFigure {
  long matches = 0;
  double p50 = 0, p95 = 0;
};

// notmuch's first pages of the classes, by class name.
std::map<std::string, PeerFigure> notmuch_pages(
    const std::filesystem::path& dir, const std::filesystem::path& maildir, int runs,
    const std::vector<std::pair<std::string, std::string>>& queries) {
  const auto queries_file = dir / "notmuch-queries.tsv";
  {
    std::ofstream q(queries_file);
    for (const auto& [name, query] : queries) q << name << '\t' << query << '\n';
  }
  const std::string command = fmt::format(
      "XAPIAN_CJK_NGRAM=1 /usr/bin/python3 {} {} {} {} < {}", shell_quote(KIV_NOTMUCH_PAGES_SCRIPT),
      shell_quote(maildir.string()), runs, kPage, shell_quote(queries_file.string()));
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) die("notmuch_pages.py did not start");
  std::map<std::string, PeerFigure> out;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    char name[256];
    PeerFigure f;
    if (std::sscanf(line, "%255[^\t]\t%ld\t%lf\t%lf", name, &f.matches, &f.p50, &f.p95) == 4) {
      out[name] = f;
    }
  }
  if (pclose(pipe) != 0) die("notmuch_pages.py failed");
  return out;
}

// notmuch indexes the maildir (CJK as n-grams, as the store spaces it).
void notmuch_index(const std::filesystem::path& dir, const std::filesystem::path& maildir) {
  const auto config = dir / "notmuch-config";
  {
    std::ofstream c(config);
    c << "[database]\npath=" << maildir.string()
      << "\n[new]\ntags=\n[search]\nexclude_tags=\n[maildir]\nsynchronize_flags=false\n";
  }
  const auto start = Clock::now();
  const std::string command = fmt::format(
      "XAPIAN_CJK_NGRAM=1 NOTMUCH_CONFIG={} notmuch new --quiet", shell_quote(config.string()));
  if (std::system(command.c_str()) != 0) {
    die("notmuch new failed (scripts/install-bench-deps installs notmuch; KIV_BENCH_NOTMUCH=0 "
        "leaves it out)");
  }
  std::printf("notmuch new: the same messages indexed in %.1f s\n", ms_since(start) / 1000.0);
}

struct QueryClass {
  std::string name;
  std::string typed;    // as typed in the search box
  std::string notmuch;  // the same search in notmuch's syntax
  // When not empty, plain words that the pages of the search box's class
  // take in turn, each the first search of that word: nothing of its
  // pages is in the store's page cache from the page before.
  std::vector<std::string> each_new = {};
};

// The ranked first page of each class: today's statement and the store's
// page alternating, each with the 50 summaries; then notmuch's page.
void time_query_classes(const MailStore& store, const std::vector<QueryClass>& classes, int queries,
                        const std::map<std::string, PeerFigure>& peer) {
  std::printf("ranked search, first page of %u with summaries, by query class:\n", kPage);
  std::printf("  %-34s %8s | %-17s | %-17s | %-17s | %s\n", "class", "matches", "before p50/p95 ms",
              "after p50/p95 ms", "notmuch p50/p95", "after/before, after/notmuch (p50; p95)");
  for (const auto& c : classes) {
    const std::string match = *kiv::mail::build_fts_match_query(c.typed);
    std::vector<double> before, before_cpu, after, after_cpu;
    std::size_t hits = 0;
    for (int q = 0; q < queries; ++q) {
      {
        Timer t;
        auto stmt = check(kiv::store::prepare(store, kFullRankStatement), "prepare full rank");
        stmt.bind_text(1, match).bind_int(2, kPage);
        auto ids = check(
            kiv::store::collect_rows(stmt, [](kiv::store::Statement& row) { return row.text(0); }),
            "full rank");
        auto envelopes = check(kiv::store::store_get_envelopes_by_ids(store, ids), "envelopes");
        t.record(before, before_cpu);
        hits = envelopes.size();
      }
      {
        Timer t;
        auto found = check(kiv::store::store_fts_search(store, match, kPage), "search");
        std::vector<std::string> ids;
        for (const auto& h : found) ids.push_back(h.message_id);
        auto envelopes = check(kiv::store::store_get_envelopes_by_ids(store, ids), "envelopes");
        t.record(after, after_cpu);
        if (envelopes.size() != hits) die("the pages differ in size: " + c.name);
      }
    }
    auto count_stmt =
        check(kiv::store::prepare(store, "SELECT count(*) FROM fts WHERE fts MATCH ?1"), "count");
    count_stmt.bind_text(1, match);
    const long matches = static_cast<long>(
        check(kiv::store::first_row(count_stmt,
                                    [](kiv::store::Statement& s) { return s.integer(0); }),
              "count")
            .value_or(0));
    const Stats b = summarise(before), a = summarise(after);
    std::string peer_text = "-",
                ratio_text = fmt::format("{:.2f}; {:.2f}", a.p50 / b.p50, a.p95 / b.p95);
    if (auto it = peer.find(c.name); it != peer.end()) {
      peer_text = fmt::format("{:7.3f}/{:<7.3f}", it->second.p50, it->second.p95);
      ratio_text += fmt::format(", {:.2f}; {:.2f} ({} matches)", a.p50 / it->second.p50,
                                a.p95 / it->second.p95, it->second.matches);
    }
    std::printf("  %-34s %8ld | %7.3f/%-7.3f   | %7.3f/%-7.3f   | %-17s | %s\n", c.name.c_str(),
                matches, b.p50, b.p95, a.p50, a.p95, peer_text.c_str(), ratio_text.c_str());
  }
}

// notmuch kept open in a process of its own (notmuch_pages.py --serve),
// asked for one class's first pages at a time, so that its rounds and ours
// alternate in one run.
class NotmuchServer {
 public:
  explicit NotmuchServer(const std::filesystem::path& maildir) {
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    const std::string page = std::to_string(kPage), path = maildir.string();
    const char* argv[] = {
        "python3", KIV_NOTMUCH_PAGES_SCRIPT, "--serve", path.c_str(), page.c_str(), nullptr};
    // notmuch reads HOME and the like: the environment is passed on.
    setenv("XAPIAN_CJK_NGRAM", "1", 1);
    if (posix_spawn(&pid_, "/usr/bin/python3", &actions, nullptr, const_cast<char**>(argv),
                    environ) != 0) {
      die("notmuch_pages.py --serve did not start");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_ = fdopen(to_child[1], "w");
    from_ = fdopen(from_child[0], "r");
  }
  ~NotmuchServer() {
    std::fclose(to_);
    std::fclose(from_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  NotmuchServer(const NotmuchServer&) = delete;
  NotmuchServer& operator=(const NotmuchServer&) = delete;

  // `runs` first pages of `query`; its p50 in ms and the matches.
  PeerFigure pages(const std::string& query, int runs) {
    std::fprintf(to_, "%d\t%s\n", runs, query.c_str());
    std::fflush(to_);
    char line[256];
    PeerFigure f;
    double fastest = 0;
    if (!std::fgets(line, sizeof line, from_) ||
        std::sscanf(line, "%ld\t%lf\t%lf\t%lf", &f.matches, &f.p50, &f.p95, &fastest) != 4) {
      die("notmuch_pages.py --serve gave no answer for " + query);
    }
    return f;
  }

 private:
  pid_t pid_ = 0;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string load_text() {
  double l[3] = {0, 0, 0};
  return getloadavg(l, 3) == 3 ? fmt::format("{:.2f} {:.2f} {:.2f}", l[0], l[1], l[2])
                               : std::string("unknown");
}

// The search box's first page (`ai_search_unified`, limit 50, envelopes and
// JSON included) for each class against notmuch's first page, round by
// round: in each round both sides run `queries` pages of the class, the
// side that goes first changing from round to round and class to class.
// Each round gives a ratio of the two p50s; the median and the range of
// those ratios over the rounds are the figure.
void time_commands_against_notmuch(kiv::app::AppState& state,
                                   const std::vector<QueryClass>& classes, int queries, int rounds,
                                   NotmuchServer& notmuch) {
  std::printf(
      "ai_search_unified first page (50) against notmuch's, %d alternated rounds of %d "
      "pages (load %s):\n",
      rounds, queries, load_text().c_str());
  std::printf("  %-30s %7s %7s | %-23s | %-23s | %s\n", "class", "hits", "matches",
              "ours p50 ms (min-max)", "notmuch p50 (min-max)",
              "ours/notmuch p50: median (min-max)");
  for (std::size_t c = 0; c < classes.size(); ++c) {
    std::vector<double> ours, peer, ratios;
    std::size_t hits = 0;
    long matches = 0;
    for (int r = 0; r < rounds; ++r) {
      double ours_p50 = 0, peer_p50 = 0;
      const auto& each_new = classes[c].each_new;
      // The word of a round's q-th page; the rounds go on through the list.
      auto word = [&](int q) -> const std::string& {
        return each_new[(static_cast<std::size_t>(r) * static_cast<std::size_t>(queries) +
                         static_cast<std::size_t>(q)) %
                        each_new.size()];
      };
      auto run_ours = [&] {
        std::vector<double> walls, cpus;
        for (int q = 0; q < queries; ++q) {
          const std::string& typed = each_new.empty() ? classes[c].typed : word(q);
          Timer t;
          auto reply =
              run_command(kiv::app::commands::ai_search_unified(state, typed, false, kPage));
          t.record(walls, cpus);
          if (!reply.ok()) die("ai_search_unified " + classes[c].name);
          hits = reply.data()["hits"].size();
        }
        ours_p50 = summarise(walls).p50;
      };
      auto run_peer = [&] {
        if (each_new.empty()) {
          const PeerFigure f = notmuch.pages(classes[c].notmuch, queries);
          peer_p50 = f.p50;
          matches = f.matches;
          return;
        }
        std::vector<double> walls;
        for (int q = 0; q < queries; ++q) {
          const PeerFigure f = notmuch.pages(word(q), 1);
          walls.push_back(f.p50);
          matches = f.matches;
        }
        peer_p50 = summarise(walls).p50;
      };
      if ((static_cast<std::size_t>(r) + c) % 2 == 0) {
        run_ours();
        run_peer();
      } else {
        run_peer();
        run_ours();
      }
      ours.push_back(ours_p50);
      peer.push_back(peer_p50);
      ratios.push_back(ours_p50 / peer_p50);
    }
    auto span = [](const std::vector<double>& v, const char* format) {
      const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
      return fmt::format(fmt::runtime(format), median_of(v), *lo, *hi);
    };
    std::printf("  %-30s %7zu %7ld | %-23s | %-23s | %s\n", classes[c].name.c_str(), hits, matches,
                span(ours, "{:.3f} ({:.3f}-{:.3f})").c_str(),
                span(peer, "{:.3f} ({:.3f}-{:.3f})").c_str(),
                span(ratios, "{:.2f} ({:.2f}-{:.2f})").c_str());
  }
  std::printf("  load after: %s\n", load_text().c_str());
}

// Where the first page of the common word goes: each statement adds one
// step of the search statement's per-match work; then the statement itself,
// and the envelopes and JSON the commands add around it.
void time_common_word_steps(kiv::app::AppState& state, const std::string& word, int queries) {
  const std::string match = *kiv::mail::build_fts_match_query(word);
  const std::string ranked_page =
      " FROM fts JOIN fts_index i ON i.fts_rowid = fts.rowid WHERE fts.fts MATCH ?1 "
      "ORDER BY 2 LIMIT 50";
  struct Step {
    const char* name;
    std::string sql;
  };
  const std::vector<Step> steps = {
      {"matches only (count)", "SELECT count(*) FROM fts WHERE fts MATCH ?1"},
      {"+ id map probe per match",
       "SELECT max(i.fts_rowid) FROM fts JOIN fts_index i ON i.fts_rowid = fts.rowid "
       "WHERE fts.fts MATCH ?1"},
      {"+ an aux call and the top-50 sort",
       "SELECT i.message_pk, bench_call_only(fts)" + ranked_page},
      {"  ... with the hit walk instead", "SELECT i.message_pk, bench_hit_walk(fts)" + ranked_page},
      {"  ... with the document length instead",
       "SELECT i.message_pk, bench_document_length(fts)" + ranked_page},
  };
  auto store = state.store.lock();
  if (!store) die("store lock");
  register_step_functions(**store);
  auto matches = check(kiv::store::prepare(**store, steps[0].sql), "prepare count");
  matches.bind_text(1, match);
  auto count =
      check(kiv::store::first_row(matches, [](kiv::store::Statement& s) { return s.integer(0); }),
            "count");
  std::printf("common word %s: %lld of the messages match; its first page step by step:\n",
              word.c_str(), static_cast<long long>(count.value_or(0)));
  for (const auto& step : steps) {
    std::vector<double> walls, cpus;
    for (int q = 0; q < queries; ++q) {
      Timer t;
      auto stmt = check(kiv::store::prepare(**store, step.sql), step.name);
      stmt.bind_text(1, match);
      check(kiv::store::collect_rows(stmt, [](kiv::store::Statement&) { return 0; }), step.name);
      t.record(walls, cpus);
    }
    report(("  " + std::string(step.name)).c_str(), walls, cpus);
  }
  std::vector<double> stmt_walls, stmt_cpus, env_walls, env_cpus, json_walls, json_cpus;
  for (int q = 0; q < queries; ++q) {
    Timer t0;
    auto hits = check(kiv::store::store_fts_search(**store, match, kPage), "search");
    t0.record(stmt_walls, stmt_cpus);
    std::vector<std::string> ids;
    for (const auto& h : hits) ids.push_back(h.message_id);
    Timer t1;
    auto envelopes = check(kiv::store::store_get_envelopes_by_ids(**store, ids), "envelopes");
    t1.record(env_walls, env_cpus);
    Timer t2;
    auto written = kiv::app::envelopes_to_json(envelopes);
    t2.record(json_walls, json_cpus);
    if (written.size() != kPage) die("short page");
  }
  report("  the search statement (bm25)", stmt_walls, stmt_cpus);
  report("  envelopes of the 50 ids", env_walls, env_cpus);
  report("  the 50 envelopes as JSON", json_walls, json_cpus);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  kiv::store::configure_sqlite_library();
  const long count = argc > 1 ? std::atol(argv[1]) : 100000;
  const long batch = argc > 2 ? std::atol(argv[2]) : 1000;
  const int queries = argc > 3 ? std::atoi(argv[3]) : 300;
  std::filesystem::path dir;
  bool remove_dir = false;
  if (argc > 4) {
    dir = argv[4];
  } else {
    std::string templ =
        (std::filesystem::temp_directory_path() / "kiv-store-bench-XXXXXX").string();
    if (!mkdtemp(templ.data())) die("mkdtemp failed");
    dir = templ;
    remove_dir = true;
  }

  MailStore store = check(kiv::store::open_and_migrate_store(dir.string()), "open");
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

  const bool with_notmuch = notmuch_wanted();
  const std::filesystem::path maildir = dir / "maildir";
  if (with_notmuch) {
    for (const char* sub : {"cur", "new", "tmp"})
      std::filesystem::create_directories(maildir / sub);
  }

  Words words(7);
  auto insert = check(
      kiv::store::prepare(store,
                          "INSERT INTO messages (id, account_id, folder_id, uid, message_id, "
                          "subject, from_name, from_addr, to_addr, date, seen, size, preview) "
                          "VALUES (?1,'acc',?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)"),
      "prepare insert");

  // Inserts: one transaction per batch holding each message row with its
  // full-text row. (A savepoint per message would make FTS5 flush its
  // pending terms at every release, which costs a factor of ten.) A batch's
  // texts are made before its clock starts, so only the store is timed.
  auto insert_attachment =
      check(kiv::store::prepare(store,
                                "INSERT INTO attachments (id, message_pk, filename, mime, size) "
                                "VALUES (?1,?2,?3,?4,?5)"),
            "prepare attachment");
  auto mark_attached = check(
      kiv::store::prepare(store, "UPDATE messages SET has_attachments=1 WHERE id=?1"), "prepare");
  struct Synthetic {
    std::string id, subject, from_name, from_addr, to_addr, preview, body;
  };
  static constexpr std::array<std::string_view, 6> kWordFamily = {"meet",    "meet",     "meets",
                                                                  "meeting", "meetings", "meetup"};
  // One message in fifty carries this phrase, in its subject and body.
  const std::string cjk_phrase = "季度报告";
  double insert_wall_ms = 0, insert_cpu_ms = 0;
  std::vector<Synthetic> pending;
  for (long done = 0; done < count;) {
    pending.clear();
    for (long i = done; i < count && i < done + batch; ++i) {
      Synthetic m;
      m.id = fmt::format("m{:07}", i);
      m.subject = words.text(6);
      m.from_name = words.pick();
      m.from_addr = fmt::format("{}@{}.example", words.pick(), words.pick());
      m.to_addr = fmt::format("{}@{}.example", words.pick(), words.pick());
      m.preview = words.text(20);
      m.body = m.preview + " " + words.text(100);  // about the sync pass's 1000-character cap
      // A word that begins others, as mail's words do (meet, meets, meeting):
      // two messages in three name one of them, outside the random words.
      if (i % 3 != 0) m.body += " " + std::string(kWordFamily[(i * 7) % kWordFamily.size()]);
      if (i % 4 == 0) m.body += " " + std::string(kWordFamily[i % kWordFamily.size()]);
      if (i % 50 == 7) {
        m.subject += " " + cjk_phrase + "会议";
        m.body += " 请查看" + cjk_phrase + "的附件";
      }
      pending.push_back(std::move(m));
    }
    Timer timer;
    auto tx = check(kiv::store::Transaction::begin(store), "begin");
    for (const auto& m : pending) {
      insert.reset()
          .bind_text(1, m.id)
          .bind_text(2, fmt::format("f{}", done % kFolders))
          .bind_int(3, done / kFolders + 1)
          .bind_text(4, fmt::format("<{}@bench.example>", m.id))
          .bind_text(5, m.subject)
          .bind_text(6, m.from_name)
          .bind_text(7, m.from_addr)
          .bind_text(8, m.to_addr)
          .bind_text(9, "Tue, 02 Jan 2024 03:04:05 +0000")
          .bind_int(10, done % 3 == 0 ? 0 : 1)
          .bind_int(11, static_cast<std::int64_t>(m.body.size()))
          .bind_text(12, m.preview);
      check(insert.run(), "insert");
      // Indexed as the sync pass does: CJK characters spaced apart.
      check(kiv::store::store_fts_index_message(
                store, m.id,
                {kiv::mail::fts_space_cjk(m.subject), kiv::mail::fts_space_cjk(m.from_addr),
                 kiv::mail::fts_space_cjk(m.to_addr), kiv::mail::fts_space_cjk(m.body),
                 kiv::mail::fts_space_cjk(m.preview)}),
            "index");
      if (done % 10 == 3) {
        const bool pdf = done % 20 == 3;
        insert_attachment.reset()
            .bind_text(1, m.id + ":a")
            .bind_text(2, m.id)
            .bind_text(3,
                       pdf ? fmt::format("report-{}.pdf", done) : fmt::format("photo-{}.jpg", done))
            .bind_text(4, pdf ? "application/pdf" : "image/jpeg")
            .bind_int(5, 40000);
        check(insert_attachment.run(), "attachment");
        mark_attached.reset().bind_text(1, m.id);
        check(mark_attached.run(), "mark attached");
      }
      ++done;
    }
    check(tx.commit(), "commit");
    insert_wall_ms += ms_since(timer.wall);
    insert_cpu_ms += cpu_ms() - timer.cpu;
    if (with_notmuch) {
      long index = done - static_cast<long>(pending.size());
      for (const auto& m : pending) {
        write_maildir_message(maildir, index++, m.id, m.subject, m.from_name, m.from_addr,
                              m.to_addr, m.body);
      }
    }
  }
  double insert_s = insert_wall_ms / 1000.0;
  double insert_cpu_s = insert_cpu_ms / 1000.0;
  std::printf(
      "inserted %ld messages with full-text rows in batches of %ld: wall %.2f s = %.0f "
      "messages/s; cpu %.2f s = %.0f messages/s\n",
      count, batch, insert_s, static_cast<double>(count) / insert_s, insert_cpu_s,
      static_cast<double>(count) / insert_cpu_s);
  std::printf("store file: %.1f MiB\n",
              static_cast<double>(std::filesystem::file_size(dir / "kiv-mail.db") +
                                  std::filesystem::file_size(dir / "kiv-mail.db-wal")) /
                  (1 << 20));

  // Keyword search terms of the mid range: each hits hundreds to thousands
  // of messages, so the ranking has real work before the limit applies.
  std::vector<double> fts_hits, fts_page, folder_page, fts_hits_cpu, fts_page_cpu, folder_page_cpu;
  const std::string list_sql =
      std::string(kiv::store::kEnvelopeSelect) +
      " WHERE folder_id=?1 AND deleted=0 ORDER BY uid DESC LIMIT ?2 OFFSET ?3";
  std::size_t total_hits = 0;
  for (int q = 0; q < queries; ++q) {
    std::string term = "\"" + words.at(200 + static_cast<std::size_t>(q) * 37 % 2000) + "\"";
    Timer t0;
    auto hits = check(kiv::store::store_fts_search(store, term, kPage), "search");
    t0.record(fts_hits, fts_hits_cpu);
    std::vector<std::string> ids;
    for (const auto& h : hits) ids.push_back(h.message_id);
    auto envelopes = check(kiv::store::store_get_envelopes_by_ids(store, ids), "envelopes");
    t0.record(fts_page, fts_page_cpu);
    total_hits += envelopes.size();

    Timer t1;
    auto stmt = check(kiv::store::prepare(store, list_sql), "prepare list");
    stmt.bind_text(1, fmt::format("f{}", q % kFolders)).bind_int(2, kPage).bind_int(3, 0);
    auto page = check(kiv::store::collect_message_envelopes(stmt), "list");
    t1.record(folder_page, folder_page_cpu);
    if (page.size() != kPage) die("short folder page");
  }
  std::printf("keyword searches returned %.1f messages per first page on average\n",
              static_cast<double>(total_hits) / queries);
  report("ranked keyword search, hits (limit 50)", fts_hits, fts_hits_cpu);
  report("ranked keyword search, hits + summaries", fts_page, fts_page_cpu);
  report("folder page by UID, newest first (limit 50)", folder_page, folder_page_cpu);

  std::vector<double> unread_page, unread_page_cpu;
  for (int q = 0; q < queries; ++q) {
    Timer t;
    auto page = check(kiv::store::store_unread_page(store, fmt::format("f{}", q % kFolders)),
                      "unread page");
    t.record(unread_page, unread_page_cpu);
    if (page.messages.empty()) die("empty unread page");
  }
  report("unread page, newest first (limit 50)", unread_page, unread_page_cpu);

  // The mailbox commands over the same store, each against its baseline in
  // the store or the parser alone.
  const std::string newsletter = newsletter_source(200 << 10);
  {
    auto set_raw =
        check(kiv::store::prepare(store, "UPDATE messages SET raw=?2 WHERE id=?1"), "prepare raw");
    set_raw.bind_text(1, "m0000000")
        .bind_blob(2, std::span(reinterpret_cast<const std::uint8_t*>(newsletter.data()),
                                newsletter.size()));
    check(set_raw.run(), "raw");
  }
  std::vector<double> parse_only, parse_only_cpu;
  for (int q = 0; q < queries / 10 + 1; ++q) {
    Timer t;
    auto parsed = kiv::mail::parse_message_summary(newsletter);
    t.record(parse_only, parse_only_cpu);
    if (!parsed || !parsed->html) die("newsletter does not parse");
  }
  std::vector<double> folder_counts, folder_counts_cpu;
  for (int q = 0; q < queries; ++q) {
    Timer t;
    auto folders = check(kiv::store::store_list_folders(store, "acc"), "folders");
    for (const auto& f : folders)
      check(kiv::store::store_count_folder_unread(store, f.id), "count");
    t.record(folder_counts, folder_counts_cpu);
  }
  std::vector<double> store_page, store_page_cpu;
  for (int q = 0; q < queries; ++q) {
    Timer t;
    auto stmt = check(kiv::store::prepare(store, list_sql), "prepare list");
    stmt.bind_text(1, fmt::format("f{}", q % kFolders)).bind_int(2, 100).bind_int(3, 0);
    auto page = check(kiv::store::collect_message_envelopes(stmt), "list");
    t.record(store_page, store_page_cpu);
  }

  // The commands' state on a connection of its own: the statements above
  // stay bound to the first one.
  kiv::app::AppState state(check(kiv::store::open_and_migrate_store(dir.string()), "reopen"));
  std::vector<double> folder_list, folder_list_cpu, mail_list, mail_list_cpu, body, body_cpu;
  for (int q = 0; q < queries; ++q) {
    Timer t0;
    auto folders = run_command(kiv::app::commands::folder_list(state, "acc"));
    t0.record(folder_list, folder_list_cpu);
    if (folders.data().size() != kFolders) die("folder_list");
    Timer t1;
    auto page = run_command(
        kiv::app::commands::mail_list(state, "acc", fmt::format("f{}", q % kFolders), 0, 100));
    t1.record(mail_list, mail_list_cpu);
    if (page.data().size() != 100) die("mail_list");
  }
  for (int q = 0; q < queries / 10 + 1; ++q) {
    Timer t;
    auto read = run_command(kiv::app::commands::mail_get_body(state, "m0000000", false));
    t.record(body, body_cpu);
    if (!read.ok() || !read.data()["remoteImagesBlocked"].get<bool>()) die("mail_get_body");
  }
  report("store: folders + live unread counts", folder_counts, folder_counts_cpu);
  report("folder_list", folder_list, folder_list_cpu);
  report("store: folder page of 100", store_page, store_page_cpu);
  report("mail_list page of 100", mail_list, mail_list_cpu);
  report("parse only: 200 KiB HTML newsletter", parse_only, parse_only_cpu);
  report("mail_get_body: 200 KiB HTML newsletter", body, body_cpu);
  std::printf(
      "ratios (p50 wall, command / baseline): folder_list %.2f, mail_list %.2f, "
      "mail_get_body %.2f\n",
      summarise(folder_list).p50 / summarise(folder_counts).p50,
      summarise(mail_list).p50 / summarise(store_page).p50,
      summarise(body).p50 / summarise(parse_only).p50);

  // The search commands' first pages; the ranked keyword search above is
  // their store baseline.
  struct SearchCase {
    std::string name;
    std::string query;
  };
  const std::vector<SearchCase> searches = {
      // The vocabulary's first word is in nearly every message, the tenth
      // in about a quarter, the hundredth in about one in fifteen.
      {"word in nearly every message", words.at(0)},
      {"common word", words.at(10)},
      {"word in 1 of 15 messages", words.at(100)},
      {"CJK phrase", cjk_phrase},
      {"has:pdf", "has:pdf"},
      {"from:", "from:" + words.at(1)},
      {"mixed", "from:" + words.at(2) + " has:image " + words.at(0)},
  };
  std::vector<double> ratios;
  for (const auto& c : searches) {
    std::vector<double> walls, cpus;
    std::size_t hits = 0;
    for (int q = 0; q < queries; ++q) {
      Timer t;
      auto reply = run_command(kiv::app::commands::ai_search_unified(state, c.query, false, kPage));
      t.record(walls, cpus);
      if (!reply.ok()) die("ai_search_unified " + c.name);
      hits = reply.data()["hits"].size();
    }
    report(("ai_search_unified: " + c.name + " (" + std::to_string(hits) + " hits)").c_str(), walls,
           cpus);
    ratios.push_back(summarise(walls).p50 / summarise(fts_page).p50);
  }
  {
    std::vector<double> walls, cpus;
    for (int q = 0; q < queries; ++q) {
      Timer t;
      auto reply = kiv::app::commands::ai_search(state, words.at(10), kPage);
      t.record(walls, cpus);
      if (!reply.ok()) die("ai_search");
    }
    report("ai_search: common word", walls, cpus);
    ratios.push_back(summarise(walls).p50 / summarise(fts_page).p50);
  }
  {
    std::vector<double> walls, cpus;
    for (int q = 0; q < queries / 10 + 1; ++q) {
      Timer t;
      auto reply = run_command(
          kiv::app::commands::ai_search_unified(state, "file:nobody-matches-this", false, kPage));
      t.record(walls, cpus);
      if (!reply.ok() || !reply.data()["hits"].empty()) die("no-match query");
    }
    report("ai_search_unified: no match (full scan)", walls, cpus);
  }
  std::printf("ratios (p50 wall, search / ranked keyword search + summaries):");
  for (double r : ratios) std::printf(" %.2f", r);
  std::printf("\n");
  {
    const std::vector<QueryClass> classes = {
        {"word in nearly every message", words.at(0), words.at(0)},
        {"word in a quarter of them", words.at(10), words.at(10)},
        {"two common words", words.at(0) + " " + words.at(10),
         words.at(0) + " and " + words.at(10)},
        {"word in 1 of 15", words.at(100), words.at(100)},
        {"rare word", words.at(5000), words.at(5000)},
        {"word that begins others", "meet", "meet*"},
        {"phrase of two common words", words.at(0) + "-" + words.at(1),
         "\"" + words.at(0) + " " + words.at(1) + "\""},
        {"CJK phrase", cjk_phrase, cjk_phrase},
    };
    std::map<std::string, PeerFigure> peer;
    if (with_notmuch) {
      notmuch_index(dir, maildir);
      NotmuchServer notmuch(maildir);
      const char* rounds = std::getenv("KIV_BENCH_ROUNDS");
      // The rarest words of the vocabulary: about 200 messages each at
      // 100,000, 20 at 10,000.
      std::vector<QueryClass> box_classes = classes;
      box_classes.push_back({"word in 200 of 100,000", words.at(19999), words.at(19999)});
      std::vector<std::string> rare_words;
      for (std::size_t i = 15000; i < 20000; i += 7) rare_words.push_back(words.at(i));
      box_classes.push_back({"a new rare word each page", "", "", std::move(rare_words)});
      time_commands_against_notmuch(state, box_classes, queries,
                                    std::max(3, rounds ? std::atoi(rounds) : 3), notmuch);
      std::vector<std::pair<std::string, std::string>> peer_queries;
      for (const auto& c : classes) peer_queries.emplace_back(c.name, c.notmuch);
      peer = notmuch_pages(dir, maildir, queries, peer_queries);
    }
    auto store_lock = state.store.lock();
    if (!store_lock) die("store lock");
    time_query_classes(**store_lock, classes, queries, peer);
  }
  std::printf("load average: %s\n",
              [] {
                double l[3] = {0, 0, 0};
                return getloadavg(l, 3) == 3 ? fmt::format("{:.2f} {:.2f} {:.2f}", l[0], l[1], l[2])
                                             : std::string("unknown");
              }()
                  .c_str());
  time_common_word_steps(state, words.at(10), queries);

  if (remove_dir) std::filesystem::remove_all(dir);
  return 0;
}
