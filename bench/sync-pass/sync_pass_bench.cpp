// The incremental sync pass against Dovecot: after a first pass, N generated
// messages of about 20 KB (text, HTML, CJK, an attachment) are put into the
// inbox (untimed), then one pass stores them all with their full-text rows.
// Reports messages/s, MB/s, the fetch/parse/store split, the longest
// store-lock hold and the peak RSS; as baselines, the same range fetched
// alone and the same messages parsed on one thread.
// Then the resync cases, each round alternating the sides on the same
// server: a pass with nothing new, and a pass after the flags of F messages
// changed server-side (doveadm), against mbsync (Debian's isync, its own
// Maildir, synced once untimed; each timed run starts once its Maildir has
// not changed in the current second, else mbsync itself sleeps a second)
// and the raw SELECT + UID FETCH 1:* (FLAGS) round trip on a logged-in
// connection.
//   sync-pass-bench [count=10000] [flag changes=1000] [rounds=5]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/secrets.h"
#include "app/sync/engine.h"
#include "app/sync/message_store.h"
#include "bench/support/await_task.h"
#include "bench/sync-pass/sync_bench_common.h"
#include "kiv-core-keyring/file_vault.h"
#include "mail-core/store/accounts.h"
#include "mail-core/store/schema.h"
#include "mail-imap/message_commands.h"
#include "mail-imap/session_pool.h"
#include "platform/tls_stream.h"
#include "tests/support/empty_keyring.h"
#include "tests/support/servers/dovecot_server.h"
#include "tests/support/servers/temp_dir.h"
#include "tests/support/servers/wire_client.h"

namespace {

using namespace kiv;
using Clock = std::chrono::steady_clock;
using bench::generated_message;
using bench::median;
using bench::run_mbsync;
using bench::seconds;
using bench::write_mbsync_config;

// Drops a file's pages from the kernel's cache (written back first), so the
// next reads of it go to the disk as after a restart.
void evict_from_page_cache(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  (void)fdatasync(fd);
  (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

long peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int flag_changes = std::min(count, argc > 2 ? std::atoi(argv[2]) : 1000);
  const int rounds = std::max(1, argc > 3 ? std::atoi(argv[3]) : 5);
  const std::string user = "alice@example.test";
  kiv::testing::DovecotOptions options;
  options.users = {{user, "alice-secret"}};
  options.lifetime = std::chrono::seconds(1800);
  auto dovecot = kiv::testing::DovecotServer::start(options);
  if (!dovecot) {
    std::fprintf(stderr, "dovecot: %s\n", dovecot.error().c_str());
    return 1;
  }
  auto dir = kiv::testing::TempDir::create("kiv-sync-bench");
  platform::AsyncRuntime runtime;
  auto store = store::open_and_migrate_store(dir->path().string());
  app::AccountServices services;
  auto blocking = std::make_shared<app::RuntimeBlockingExecutor>(runtime);
  const auto vault_root = dir->path() / "vault";
  services.secrets = std::make_shared<keyring::SecretStore>(
      "com.zembrik.mail", *blocking,
      [vault_root]()
          -> std::expected<std::unique_ptr<keyring::CredentialStore>, keyring::CredentialError> {
        return std::make_unique<keyring::CredentialVault>(
            vault_root, std::make_unique<kiv::testing::EmptyKeyring>());
      });
  services.blocking = blocking;
  imap::ImapClientOptions imap_options;
  imap_options.tls = *platform::TlsConfig::with_trust_anchors(dovecot->ca_file());
  services.imap = std::make_shared<imap::ImapBackend>(
      imap::create_imap_session_pool(std::move(imap_options)), runtime);
  auto state = std::make_unique<app::AppState>(std::move(*store), std::move(services));

  const mail::AccountConfig account = bench::bench_account(user, dovecot->tls_port());
  {
    auto guard = state->store.lock();
    (void)store::store_upsert_account(**guard, account);
    keyring::CredentialVault vault(vault_root, std::make_unique<kiv::testing::EmptyKeyring>());
    (void)vault.set("com.zembrik.mail", account.id, "alice-secret");
  }
  (void)dovecot->append(user, "INBOX", {{generated_message(0), {}, ""}});
  auto first = bench::await_on(runtime, app::sync::sync_pass("bench", *state, {}));
  if (!first) {
    std::fprintf(stderr, "first pass: %s\n", mail::format_mail_error(first.error()).c_str());
    return 1;
  }

  const std::uint64_t seeded_bytes = bench::seed_inbox(*dovecot, user, count);

  app::sync::PassTimings timings;
  app::sync::PassTuning tuning;
  tuning.timings = &timings;
  const auto started = Clock::now();
  auto pass = bench::await_on(runtime, app::sync::sync_pass("bench", *state, {}, tuning));
  const auto elapsed = Clock::now() - started;
  if (!pass) {
    std::fprintf(stderr, "pass: %s\n", mail::format_mail_error(pass.error()).c_str());
    return 1;
  }

  const long pass_rss = peak_rss_mb();

  // A store made before the folder index held the flags builds the wider
  // index once, at its next opening: that opening's tuning step with the
  // store's file out of the page cache (as at a cold start) and in it,
  // against the same step with nothing to build.
  double cold_build = -1, warm_build = -1, tuning_alone = -1;
  {
    auto guard = state->store.lock();
    const std::string db_file = (dir->path() / std::string(store::kStoreFileName)).string();
    auto older_store = [&] {
      return guard && store::execute_batch(**guard,
                                           "DROP INDEX idx_messages_folder_flags; CREATE INDEX "
                                           "idx_messages_folder_uid ON messages(folder_id, uid)");
    };
    auto timed_tuning = [&]() -> double {
      const auto t0 = Clock::now();
      return store::apply_store_tuning(**guard) ? seconds(Clock::now() - t0) : -1;
    };
    if (older_store() &&
        store::execute_batch(**guard, "PRAGMA wal_checkpoint(TRUNCATE)").has_value()) {
      evict_from_page_cache(db_file);
      cold_build = timed_tuning();
    }
    if (older_store()) {
      warm_build = timed_tuning();
      tuning_alone = timed_tuning();
    }
  }

  // Baselines: the same range fetched alone, in the parts the pass uses (one
  // command for all of it would pass the byte bound of a command at 100,000
  // messages and break the session), and each part parsed on one thread.
  mail::FolderInfo inbox;
  inbox.id = "bench:INBOX";
  inbox.path = "INBOX";
  std::chrono::nanoseconds fetch_alone{0};
  std::chrono::nanoseconds one_thread{0};
  auto sizes_started = Clock::now();
  auto sizes = bench::await_on(runtime, state->imap->message_sizes("bench", inbox, 2, count + 1));
  fetch_alone += Clock::now() - sizes_started;
  if (!sizes) {
    std::fprintf(stderr, "sizes: %s\n", mail::format_mail_error(sizes.error()).c_str());
    return 1;
  }
  for (const auto& part : imap::plan_fetch_windows(*sizes, tuning.fetch_window_bytes)) {
    const auto fetch_started = Clock::now();
    auto again = bench::await_on(
        runtime, state->imap->fetch_messages("bench", inbox, part.first, part.second));
    fetch_alone += Clock::now() - fetch_started;
    if (!again) {
      std::fprintf(stderr, "fetch alone: %s\n", mail::format_mail_error(again.error()).c_str());
      return 1;
    }
    const auto parse_started = Clock::now();
    for (auto& m : *again)
      (void)app::sync::prepare_fetched_message("bench", "bench:INBOX", std::move(m));
    one_thread += Clock::now() - parse_started;
  }

  const double total = seconds(elapsed);
  const double mb = static_cast<double>(timings.fetched_bytes) / 1e6;
  std::printf("messages stored: %u of %d (seeded %.1f MB)\n", pass->new_messages, count,
              static_cast<double>(seeded_bytes) / 1e6);
  std::printf("incremental pass: %.2f s, %.0f messages/s, %.1f MB/s\n", total,
              pass->new_messages / total, mb / total);
  std::printf(
      "split: fetch %.2f s, parse %.2f s, both beside the store; store %.2f s, "
      "waiting for parts %.2f s; longest store-lock hold %.3f s\n",
      seconds(timings.fetch), seconds(timings.parse), seconds(timings.store),
      seconds(timings.part_wait), seconds(timings.longest_store_hold));
  std::printf(
      "baselines: fetch alone %.2f s (pass/fetch %.2f); one-thread parse %.2f s "
      "(speed-up %.1fx)\n",
      seconds(fetch_alone), total / seconds(fetch_alone), seconds(one_thread),
      seconds(one_thread) / seconds(timings.parse));
  std::printf("peak RSS after the incremental pass (before the baselines): %ld MB\n", pass_rss);
  std::printf(
      "opening an older store of %u messages: tuning with the folder index built %.3f s (file "
      "out of the page cache), %.3f s (in it); %.3f s with nothing to build\n",
      pass->new_messages + 1, cold_build, warm_build, tuning_alone);
  std::fflush(stdout);

  // The resync cases. mbsync gets its copy first, untimed.
  const auto rc = write_mbsync_config(dir->path(), dovecot->tls_port(), dovecot->ca_file(), user,
                                      "alice-secret");
  if (run_mbsync(rc) < 0) {
    std::fprintf(stderr, "mbsync: the first sync failed (is isync installed?)\n");
    return 1;
  }
  auto raw = kiv::testing::WireClient::connect("127.0.0.1", dovecot->tls_port());
  if (!raw || !raw->start_tls(dovecot->ca_file(), "127.0.0.1") ||
      !raw->imap("r0", "LOGIN " + user + " alice-secret")) {
    std::fprintf(stderr, "raw connection failed\n");
    return 1;
  }
  int tag = 0;
  auto raw_round_trip = [&]() -> double {
    const auto started = Clock::now();
    auto selected = raw->imap("s" + std::to_string(++tag), "SELECT INBOX");
    auto fetched = raw->imap("f" + std::to_string(tag), "UID FETCH 1:* (FLAGS)");
    if (!selected || !fetched) return -1;
    return seconds(Clock::now() - started);
  };
  auto kiv_pass = [&](std::vector<app::sync::PassTimings>& split) -> double {
    app::sync::PassTuning timed;
    timed.timings = &split.emplace_back();
    const auto started = Clock::now();
    auto done = bench::await_on(runtime, app::sync::sync_pass("bench", *state, {}, timed));
    if (!done) {
      std::fprintf(stderr, "resync: %s\n", mail::format_mail_error(done.error()).c_str());
      return -1;
    }
    return seconds(Clock::now() - started);
  };
  const std::string changed = "2:" + std::to_string(flag_changes + 1);
  std::vector<double> same_kiv, same_mbsync, same_raw, flag_kiv, flag_mbsync, flag_raw;
  std::vector<app::sync::PassTimings> same_split, flag_split;
  for (int r = 0; r < rounds; ++r) {
    same_kiv.push_back(kiv_pass(same_split));
    same_mbsync.push_back(run_mbsync(rc));
    same_raw.push_back(raw_round_trip());
    // Flagged on, then off again: each round changes the same messages.
    (void)dovecot->doveadm({"flags", r % 2 == 0 ? "add" : "remove", "-u", user, "\\Flagged",
                            "mailbox", "INBOX", "uid", changed});
    flag_kiv.push_back(kiv_pass(flag_split));
    flag_mbsync.push_back(run_mbsync(rc));
    flag_raw.push_back(raw_round_trip());
  }
  {
    auto guard = state->store.lock();
    long long flagged = -1;
    auto stmt = store::prepare(**guard, "SELECT COUNT(*) FROM messages WHERE flagged=1");
    if (stmt) {
      auto n = store::first_row(*stmt, [](store::Statement& r) { return r.integer(0); });
      if (n && *n) flagged = **n;
    }
    std::printf("flagged in the store after %d rounds: %lld (expected %d)\n", rounds, flagged,
                rounds % 2 == 1 ? flag_changes : 0);
  }
  auto report = [](const char* name, const std::vector<double>& kiv, const std::vector<double>& mb,
                   const std::vector<double>& rt,
                   const std::vector<app::sync::PassTimings>& split) {
    const double k = median(kiv), m = median(mb), t = median(rt);
    std::printf(
        "%s: kiv %.3f s, mbsync %.3f s, raw UID FETCH 1:* (FLAGS) %.3f s; kiv/mbsync %.2f, "
        "kiv/raw %.2f (medians)\n",
        name, k, m, t, k / m, k / t);
    auto phase = [&split](std::chrono::nanoseconds app::sync::PassTimings::*of) {
      std::vector<double> v;
      for (const auto& s : split) v.push_back(seconds(s.*of));
      return median(v);
    };
    using T = app::sync::PassTimings;
    std::printf(
        "    kiv split: session %.3f s, folders and queued flags %.3f s, server flags %.3f s, "
        "flag store %.3f s (medians)\n",
        phase(&T::prepare), phase(&T::folders), phase(&T::flag_fetch), phase(&T::flag_store));
    // Which path each pass's flag refresh took, so a figure can be told
    // apart from one of another path.
    std::printf("    folders refreshed per pass, skipped/narrowed/full:");
    for (const auto& s : split)
      std::printf(" %zu/%zu/%zu", s.refresh_skipped.size(), s.refresh_narrowed.size(),
                  s.refresh_full.size());
    std::printf("\n");
  };
  std::printf("resync of %d messages, %d rounds:\n", count + 1, rounds);
  report("  no change", same_kiv, same_mbsync, same_raw, same_split);
  std::string flag_name = "  " + std::to_string(flag_changes) + " flags changed";
  report(flag_name.c_str(), flag_kiv, flag_mbsync, flag_raw, flag_split);
  std::printf("peak RSS at the end: %ld MB\n", peak_rss_mb());
  state.reset();
  runtime.shutdown();
  return 0;
}
