// The host's cost of one classification chunk, step by step, as the
// structured completion runs them against a loopback provider that answers
// at once: package verification, spawn, initialize handshake, session/open,
// the structured/complete call (its provider exchange and the durable
// dispatch of the model request), the call's facts, shutdown. The journal
// is a real private journal file (WAL, FULL synchronous), as in the
// program. Then the claim of a 100-message run and its watermark as the
// journal grows, written together against one by one in the same run, and
// the write-back's hold of the store lock for 100 labels in one
// transaction against one commit per statement. With a second core (the
// baseline tree's, for example), its chunks alternate with the tree's own
// in the same run and each chunk figure is also given as a ratio to it.
//   mail-ai-classify-bench [chunks [baseline core]]
#include <fcntl.h>
#include <httplib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/ai/classify/inbox.h"
#include "base/json.h"
#include "bench/support/loopback_call.h"
#include "mail-ai/classify/claim.h"
#include "mail-ai/corehost/handshake.h"
#include "mail-ai/corehost/session.h"
#include "mail-ai/corehost/wire.h"
#include "mail-ai/send/journal/private_store.h"
#include "mail-ai/tests/corehost/staged_core.h"
#include "mail-core/store/labels.h"
#include "mail-core/store/mail_store.h"
#include "mail-core/store/messages.h"
#include "mail-core/store/schema.h"
#include "platform/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace kiv::ai;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// The manifest is written beside the binary, so another core is pinned in
// a copy of its own in `dir`, never where its own tree keeps it.
std::shared_ptr<CorePackage> package(const std::filesystem::path& core,
                                     const std::filesystem::path& dir = {}) {
  std::filesystem::path binary = core;
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    binary = dir / std::string(kCoreBinaryName);
    if (ec || !std::filesystem::copy_file(core, binary, ec) || ec) {
      fail("copy " + core.string() + ": " + ec.message());
    }
  }
  auto pinned = testing::pin_core_package(binary, KIV_BENCH_PACK_SHA256);
  if (!pinned) fail("core package: " + pinned.error());
  return *pinned;
}

enum Step { verify, spawn, handshake, session, call, facts, shutdown, kSteps };
constexpr const char* kStepNames[kSteps] = {"verify", "spawn", "handshake", "session",
                                            "call",   "facts", "shutdown"};

// How a chunk gets its sealed copy of the core.
enum class Copy {
  fresh,   // hashed afresh, as every start did before the reuse
  reused,  // as a core start takes it: hashed again only when the file changed
  kept,    // a copy verified once by the bench: the one-copy cache of the
           // core start stays with the tree's own core
};

struct Variant {
  const char* name;
  std::shared_ptr<const CorePackage> core;
  Copy copy;
  kiv::platform::UniqueFd kept;
};

std::expected<kiv::platform::UniqueFd, std::string> sealed_copy(const Variant& v) {
  const CorePackage& pkg = *v.core;
  if (v.copy == Copy::fresh) return load_verified_core(*pkg.binary, pkg.pin);
  if (v.copy == Copy::reused) return load_verified_core_reusing(*pkg.binary, pkg.pin);
  const int fd = ::fcntl(v.kept.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(kiv::platform::errno_text(errno));
  return kiv::platform::UniqueFd(fd);
}

// One chunk's completion, the steps of `complete_structured` timed apart.
void one_chunk(const AiCallContext& context, const Variant& variant, const std::string& content,
               std::array<std::vector<double>, kSteps>& times) {
  const CorePackage& pkg = *variant.core;
  auto start = Clock::now();
  auto executable = sealed_copy(variant);
  if (!executable) fail("verify: " + executable.error());
  times[verify].push_back(ms_since(start));

  start = Clock::now();
  const std::string argv[] = {std::string(kCoreBinaryName), "--stdio"};
  const std::string env[] = {"HOME=/tmp", "KIV_KEYRING=filevault-only"};
  auto child = kiv::platform::spawn_piped(executable->get(), argv, env);
  if (!child) fail("spawn: " + child.error());
  auto connection = std::make_unique<CoreConnection>();
  auto process = std::make_shared<CoreProcess>();
  process->pid = child->pid;
  process->pidfd = std::move(child->pidfd);
  connection->process = std::move(process);
  connection->writer = std::move(child->stdin_write);
  connection->reader_fd = std::move(child->stdout_read);
  auto config = std::make_shared<CoreHostConfig>(context.host_config);
  config->package = variant.core;
  connection->host_config = std::move(config);
  connection->scope = context.scope;
  connection->operation = context.operation;
  connection->journal = context.journal;
  times[spawn].push_back(ms_since(start));

  start = Clock::now();
  if (auto ok = initialize_core(*connection, pkg.pin); !ok) fail("handshake: " + ok.error());
  times[handshake].push_back(ms_since(start));

  NoDomainDispatcher none;
  start = Clock::now();
  auto opened = core_call(*connection, "session/open", session_open_params(context, {}, 1), none);
  if (!opened) fail("session/open: " + opened.error());
  const std::string* id = kiv::json::find_string(*opened, "session_id");
  if (!id) fail("session/open: no id");
  {
    std::lock_guard held(connection->session_id->mutex);
    connection->session_id->value = *id;
  }
  CoreSession core_session{*id, context.scope, std::move(connection)};
  times[session].push_back(ms_since(start));

  start = Clock::now();
  auto result =
      core_call(*core_session.connection, "structured/complete",
                build_product_call_params(core_session, "task", content, kCompletionBudget), none);
  if (!result) fail("call: " + result.error());
  times[call].push_back(ms_since(start));

  start = Clock::now();
  auto recorded = record_core_call_facts(context, parse_core_call_result(*result));
  if (!recorded) fail("facts: " + recorded.error().message);
  times[facts].push_back(ms_since(start));

  start = Clock::now();
  close_core_after_call(std::move(core_session));
  times[shutdown].push_back(ms_since(start));
}

// Claim and watermark of `ids`, together or one record per transaction.
std::pair<double, double> claim_and_watermark(ExecutionJournal& journal, const Scope& scope,
                                              const std::vector<std::string>& ids, bool together) {
  std::vector<FactRecord> records;
  for (const auto& id : ids) records.push_back(classification_claim_record(scope, id));
  auto start = Clock::now();
  if (together) {
    auto written = journal.begin_dispatches(records);
    if (!written || std::ranges::count(*written, false) != 0) fail("claim refused");
  } else {
    for (const auto& record : records) {
      if (journal.read_fact(scope.principal, scope.resource, record.request_ref)) fail("claimed");
      if (!journal.begin_dispatch(record)) fail("claim refused");
    }
  }
  const double claim = ms_since(start);
  for (auto& record : records) record.state = FactState::completed;
  start = Clock::now();
  if (together) {
    if (!journal.record_outcomes(records)) fail("watermark refused");
  } else {
    for (auto& record : records) {
      if (!journal.record_outcome(record)) fail("watermark refused");
    }
  }
  return {claim, ms_since(start)};
}

void seed_store(const kiv::store::MailStore& store, const std::string& prefix, int count) {
  using kiv::store::execute_batch;
  (void)execute_batch(store,
                      "INSERT OR IGNORE INTO accounts (id, display_name, email, imap_host, "
                      "imap_port, imap_tls, smtp_host, smtp_port, smtp_tls, auth_method) VALUES "
                      "('a','a','a@example.test','imap.example.test',993,'ssl',"
                      "'smtp.example.test',465,'ssl','password');"
                      "INSERT OR IGNORE INTO folders (id, account_id, name, path) VALUES "
                      "('a:INBOX','a','INBOX','INBOX');");
  static int next_uid = 1;
  std::string sql;
  for (int i = 0; i < count; ++i) {
    sql +=
        "INSERT INTO messages (id, account_id, folder_id, uid, subject, from_addr, preview, "
        "date) VALUES ('" +
        prefix + std::to_string(i) + "','a','a:INBOX'," + std::to_string(next_uid++) +
        ",'s','x@corp.test','p','2026-11-01 00:00:00');";
  }
  if (auto seeded = execute_batch(store, sql); !seeded) {
    fail("seed messages: " + kiv::mail::format_mail_error(seeded.error()));
  }
}

std::vector<LabelOutcome> outcomes_of(const std::string& prefix, int count) {
  std::vector<LabelOutcome> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(LabelOutcome{prefix + std::to_string(i),
                               kiv::store::MessageClass::newsletter,
                               LabelSource::llm,
                               {},
                               {}});
  }
  return out;
}

// The former write-back: each label its own statement and commit.
double write_back_one_by_one(kiv::app::StoreLock& lock, const std::vector<LabelOutcome>& outcomes) {
  const auto start = Clock::now();
  auto guard = lock.lock();
  if (!guard) fail("store lock");
  for (const auto& o : outcomes) {
    auto envelopes = kiv::store::store_get_envelopes_by_ids(**guard, {o.messageId});
    if (!envelopes || envelopes->size() != 1) fail("lookup");
    if (!kiv::store::store_upsert_message_label(**guard, o.messageId, "newsletter", "llm", 1)) {
      fail("label");
    }
  }
  return ms_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const int chunks = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const char* baseline_core = argc > 2 ? argv[2] : nullptr;
  httplib::Server provider;
  provider.Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"{\"items\":[]}"},"finish_reason":"stop"}],"usage":{"prompt_tokens":30,"completion_tokens":2,"total_tokens":32}})",
        "application/json");
  });
  const int port = provider.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { provider.listen_after_bind(); });

  auto dir = kiv::testing::TempDir::create("kiv-classify-bench");
  if (!dir) fail("temp dir");
  auto journal = open_journal_database(*dir / "production.sqlite");
  if (!journal) fail("journal: " + journal.error());

  AiCallContext context = bench::loopback_call_context(
      port, package(KIV_BENCH_CORE), {"mail", "production", "alice", "mailbox:a", 1},
      "classify_batch");
  std::vector<Variant> variants;
  variants.push_back(Variant{"hashed afresh", context.host_config.package, Copy::fresh, {}});
  variants.push_back(
      Variant{"verified copy reused", context.host_config.package, Copy::reused, {}});
  if (baseline_core) {
    Variant baseline{"baseline core, verified copy kept",
                     package(baseline_core, *dir / "baseline"),
                     Copy::kept,
                     {}};
    auto kept = load_verified_core(*baseline.core->binary, baseline.core->pin);
    if (!kept) fail("baseline core: " + kept.error());
    baseline.kept = std::move(*kept);
    variants.push_back(std::move(baseline));
  }
  context.journal = *journal;
  const std::string content =
      completion_content("你是邮件分类器，只输出 JSON。", std::string(10 * 300, 'x'));

  std::printf("load: %s", [] {
    FILE* f = std::fopen("/proc/loadavg", "r");
    static char line[128] = "?\n";
    if (f && std::fgets(line, sizeof line, f)) std::fclose(f);
    return line;
  }());

  // The variants' chunks alternate, so that all see the same load.
  const auto chunk_steps = [&](const char* when) {
    const std::size_t n = variants.size();
    std::vector<std::array<std::vector<double>, kSteps>> times(n);
    std::vector<std::vector<double>> whole(n);
    for (std::size_t i = 0; i < n * static_cast<std::size_t>(chunks); ++i) {
      const Variant& v = variants[i % n];
      const auto start = Clock::now();
      one_chunk(context, v, content, times[i % n]);
      whole[i % n].push_back(ms_since(start));
    }
    const double fresh = median(whole[0]);
    const double baseline = median(whole[n - 1]);
    for (std::size_t k = 0; k < n; ++k) {
      const double chunk = median(whole[k]);
      std::printf("per chunk (%d chunks, %s, %s): median %.2f ms (%.2f of hashed afresh", chunks,
                  when, variants[k].name, chunk, chunk / fresh);
      if (baseline_core) std::printf(", %.2f of the baseline core", chunk / baseline);
      std::printf(")\n");
      for (int s = 0; s < kSteps; ++s) {
        const double m = median(times[k][s]);
        std::printf("  %-9s median %7.2f ms  (%.2f of the chunk)\n", kStepNames[s], m, m / chunk);
      }
    }
  };
  chunk_steps("fresh journal");

  // Claims of ten runs of 100 messages as the journal grows, in two
  // resources of the same file: written together, and one by one.
  std::printf("claim and watermark of 100 messages per run, journal growing:\n");
  Scope together_scope = context.scope;
  Scope single_scope = context.scope;
  single_scope.resource = "mailbox:b";
  std::vector<double> claims_together, claims_single;
  for (int run = 0; run < 10; ++run) {
    std::vector<std::string> ids;
    for (int i = 0; i < 100; ++i) ids.push_back("m" + std::to_string(run * 100 + i));
    const auto [claim_t, mark_t] = claim_and_watermark(**journal, together_scope, ids, true);
    const auto [claim_s, mark_s] = claim_and_watermark(**journal, single_scope, ids, false);
    claims_together.push_back(claim_t);
    claims_single.push_back(claim_s);
    std::printf(
        "  run %2d (%4d facts before): together claim %6.2f ms watermark %6.2f ms | "
        "one by one claim %7.2f ms watermark %7.2f ms\n",
        run + 1, run * 200 + chunks * static_cast<int>(variants.size()), claim_t, mark_t, claim_s,
        mark_s);
  }
  // Medians of the last three runs over the first three: flat is about 1.
  const auto growth = [](const std::vector<double>& v) {
    return median({v.end() - 3, v.end()}) / median({v.begin(), v.begin() + 3});
  };
  std::printf(
      "  claim together: runs 8-10 over runs 1-3 %.2f; one by one / together (median) "
      "%.1fx\n",
      growth(claims_together), median(claims_single) / median(claims_together));
  // The call's facts read the mailbox's records, the claims among them.
  chunk_steps("after 1,000 claims of the mailbox");

  // The write-back's hold of the store lock for 100 labels.
  auto opened = kiv::store::open_and_migrate_store(dir->path().string());
  if (!opened) fail("store: " + kiv::mail::format_mail_error(opened.error()));
  kiv::app::StoreLock lock(std::move(*opened));
  std::vector<double> held_together, held_single;
  for (int run = 0; run < 5; ++run) {
    const std::string a = "t" + std::to_string(run) + "-";
    const std::string b = "s" + std::to_string(run) + "-";
    {
      auto guard = lock.lock();
      if (!guard) fail("store lock");
      seed_store(**guard, a, 100);
      seed_store(**guard, b, 100);
    }
    std::uint32_t written = 0;
    const auto start = Clock::now();
    if (!kiv::app::write_back_labels(lock, "a", outcomes_of(a, 100), written) || written != 100) {
      fail("write-back");
    }
    held_together.push_back(ms_since(start));
    held_single.push_back(write_back_one_by_one(lock, outcomes_of(b, 100)));
  }
  std::printf(
      "write-back lock hold, 100 labels: one transaction median %.2f ms; "
      "one commit per label %.2f ms (%.1fx)\n",
      median(held_together), median(held_single), median(held_single) / median(held_together));
  provider.stop();
  serving.join();
  return 0;
}
