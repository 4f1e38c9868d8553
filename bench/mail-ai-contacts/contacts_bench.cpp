// Times the contact list and a correspondent's profile on a store of
// 100,000 messages, each beside baselines of the same run: the same command
// on 1,000 messages, and the bare store read the command is built on (every
// undeleted message's sender, recipients, date and subject). Both commands
// take the store lock after their argument checks and keep it until they
// answer, so the command's span is the store-lock hold. The profile's
// conversation grouping is also timed against the statement it replaced (a
// correlated lookup of each group's newest message over the whole table),
// run once per store, and both must give the same rows.
//   mail-ai-contacts-bench [iterations]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "app/ai/contacts/contacts.h"
#include "app/app_state.h"
#include "bench/support/run_figures.h"
#include "mail-core/store/contacts.h"
#include "mail-core/store/mail_store.h"
#include "mail-core/store/schema.h"
#include "tests/support/servers/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCorrespondents = 3000;
constexpr int kSubjects = 8000;
// The profiled correspondent writes or is copied on about one message in 50.
constexpr const char* kProfiled = "ana@bench.example";

using kiv::bench::Figures;
using kiv::bench::time_runs;

// `count` messages over one year between the user and 3,000 correspondents
// (a few busy ones, a long tail), recipient fields of one to three
// addresses, the user's own among them on received mail.
bool fill(const kiv::store::MailStore& store, long count) {
  if (!kiv::store::execute_batch(
          store,
          "INSERT INTO accounts (id, display_name, email, imap_host, imap_port, imap_tls, "
          "smtp_host, smtp_port, smtp_tls, auth_method) VALUES ('acc', 'Me', 'me@bench.example', "
          "'h', 1, 'ssl', 'h', 1, 'ssl', 'password');"
          "INSERT INTO folders (id, account_id, name, path) VALUES ('f1', 'acc', 'INBOX', "
          "'INBOX');")) {
    return false;
  }
  auto insert = kiv::store::prepare(
      store,
      "INSERT INTO messages (id, account_id, folder_id, uid, message_id, subject, from_name, "
      "from_addr, to_addr, date, seen, size, has_attachments) VALUES "
      "(?1,'acc','f1',?2,?3,?4,?5,?6,?7,?8,1,1000,?9)");
  if (!insert) return false;
  std::mt19937 rng(50);
  // Skewed: the square of a uniform draw favours the low-numbered addresses.
  std::uniform_real_distribution<double> unit(0, 1);
  const auto person = [&] {
    const double u = unit(rng);
    return fmt::format("p{}@corp{}.example", int(u * u * kCorrespondents), int(u * 97));
  };
  constexpr long kBatch = 1000;
  for (long done = 0; done < count;) {
    auto tx = kiv::store::Transaction::begin(store);
    if (!tx) return false;
    for (long end = std::min(count, done + kBatch); done < end; ++done) {
      const bool profiled = done % 50 == 7;
      const bool sent = done % 4 == 0;
      std::string from = sent ? "me@bench.example" : (profiled ? kProfiled : person());
      std::string to = sent ? (profiled ? std::string("Ana <") + kProfiled + ">" : person())
                            : "Me <me@bench.example>";
      for (int extra = int(rng() % 3); extra > 0; --extra) to += ", " + person();
      const long day = done * 365 / std::max(1L, count);
      const std::chrono::year_month_day ymd(std::chrono::sys_days(std::chrono::year(2025) / 1 / 1) +
                                            std::chrono::days(day));
      const long second = done % 86400;
      const std::string date = fmt::format(
          "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", int(ymd.year()), unsigned(ymd.month()),
          unsigned(ymd.day()), second / 3600, second / 60 % 60, second % 60);
      const std::string subject =
          (rng() % 3 == 0 ? "Re: " : "") + fmt::format("Topic {}", rng() % kSubjects);
      const std::string id = fmt::format("m{:07}", done);
      insert->reset()
          .bind_text(1, id)
          .bind_int(2, done + 1)
          .bind_text(3, "<" + id + "@bench.example>")
          .bind_text(4, subject)
          .bind_text(5, sent ? "Me" : "Someone")
          .bind_text(6, from)
          .bind_text(7, to)
          .bind_text(8, date)
          .bind_int(9, done % 10 == 0 ? 1 : 0);
      if (!insert->run()) return false;
    }
    if (!tx->commit()) return false;
  }
  return true;
}

// The conversation grouping as it was first written; this bench's stores
// have no deleted mail and no equal dates, so its rows are comparable.
kiv::store::Result<std::vector<kiv::store::ContactThread>> correlated_threads(
    const kiv::store::MailStore& store, std::string_view addr, std::uint32_t limit) {
  auto stmt = kiv::store::prepare(
      store,
      "SELECT LOWER(TRIM(subject)) AS subject_key, MAX(subject) AS subject, "
      "COUNT(*) AS n, MAX(COALESCE(date,'')) AS last_at, "
      "(SELECT m2.id FROM messages m2 "
      "WHERE LOWER(TRIM(m2.subject)) = LOWER(TRIM(messages.subject)) "
      "AND (LOWER(m2.from_addr)=LOWER(?1) OR m2.to_addr LIKE '%'||?3||'%' ESCAPE '\\') "
      "ORDER BY COALESCE(m2.date,'') DESC LIMIT 1) AS last_id "
      "FROM messages WHERE deleted=0 AND "
      "(LOWER(from_addr)=LOWER(?1) OR to_addr LIKE '%'||?3||'%' ESCAPE '\\') "
      "GROUP BY LOWER(TRIM(subject)) ORDER BY MAX(COALESCE(date,'')) DESC LIMIT ?2");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, addr).bind_int(2, limit).bind_text(3, kiv::store::escape_like(addr));
  return kiv::store::collect_rows(*stmt, kiv::store::map_contact_thread_row);
}

struct Run {
  Figures contacts, profile, bare, threads_new, threads_old;
  std::size_t listed = 0, threads = 0;
  bool same_threads = false;
};

Run measure(kiv::app::AppState& state, int iterations) {
  Run r;
  r.contacts = time_runs(iterations, [&] {
    auto e = kiv::app::commands::ai_contacts(state, 2000);
    r.listed = e.ok() ? e.data().size() : 0;
    return e.ok();
  });
  r.profile = time_runs(iterations, [&] {
    auto e = kiv::app::commands::ai_contact_profile(state, kProfiled, std::nullopt);
    r.threads = e.ok() ? e.data().at("threads").size() : 0;
    return e.ok();
  });
  r.bare = time_runs(iterations, [&] {
    auto guard = state.store.lock();
    return guard && kiv::store::store_contact_message_rows(**guard).has_value();
  });
  auto guard = state.store.lock();
  if (!guard) return r;
  kiv::store::Result<std::vector<kiv::store::ContactThread>> now, before;
  r.threads_new = time_runs(iterations, [&] {
    now = kiv::store::store_contact_threads(**guard, kProfiled, 20);
    return now.has_value();
  });
  r.threads_old = time_runs(1, [&] {
    before = correlated_threads(**guard, kProfiled, 20);
    return before.has_value();
  });
  r.same_threads = *now == *before && !now->empty();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  kiv::store::configure_sqlite_library();
  auto dir = kiv::testing::TempDir::create("kiv-contacts-bench");
  if (!dir) return 1;
  auto open = [&](const std::string& sub, long count) -> std::optional<kiv::store::MailStore> {
    std::filesystem::create_directories(dir->path() / sub);
    auto store = kiv::store::open_and_migrate_store((dir->path() / sub).string());
    if (!store || !fill(*store, count)) return std::nullopt;
    return std::move(*store);
  };
  const auto filling = Clock::now();
  auto big_store = open("big", 100000);
  auto small_store = open("small", 1000);
  if (!big_store || !small_store) {
    std::fprintf(stderr, "store seeding failed\n");
    return 1;
  }
  std::printf("stores filled in %.1f s\n",
              std::chrono::duration<double>(Clock::now() - filling).count());
  kiv::app::AppState big(std::move(*big_store));
  kiv::app::AppState small(std::move(*small_store));
  const Run b = measure(big, iterations);
  const Run s = measure(small, iterations);

  const auto row = [](const char* what, const char* n, const Figures& f) {
    std::printf("%-34s %-8s p50 %8.2f ms  p95 %8.2f ms\n", what, n, f.p50_ms, f.p95_ms);
  };
  row("ai_contacts (limit 2000)", "100000", b.contacts);
  row("ai_contacts (limit 2000)", "1000", s.contacts);
  row("ai_contact_profile", "100000", b.profile);
  row("ai_contact_profile", "1000", s.profile);
  row("bare contact rows read", "100000", b.bare);
  row("bare contact rows read", "1000", s.bare);
  row("profile threads, one pass", "100000", b.threads_new);
  row("profile threads, correlated (1 run)", "100000", b.threads_old);
  row("profile threads, one pass", "1000", s.threads_new);
  row("profile threads, correlated (1 run)", "1000", s.threads_old);
  std::printf("same thread rows: %s at 100000, %s at 1000; one pass / correlated %.4f at 100000\n",
              b.same_threads ? "yes" : "NO", s.same_threads ? "yes" : "NO",
              b.threads_new.p50_ms / b.threads_old.p50_ms);
  std::printf("listed %zu / %zu contacts, profile %zu / %zu threads (100000 / 1000)\n", b.listed,
              s.listed, b.threads, s.threads);
  std::printf(
      "store-lock hold = command span. At 100000: ai_contacts %.1fx the 1000 store, %.2fx the "
      "bare read; ai_contact_profile %.1fx the 1000 store, %.2fx the bare read\n",
      b.contacts.p50_ms / s.contacts.p50_ms, b.contacts.p50_ms / b.bare.p50_ms,
      b.profile.p50_ms / s.profile.p50_ms, b.profile.p50_ms / b.bare.p50_ms);
  return b.same_threads && s.same_threads ? 0 : 1;
}
