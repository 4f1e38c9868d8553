// mail-ai-journal-bench [samples] [reconcile]: the journal's costs on a real
// file in a temporary directory ("reconcile": that part alone).
//   write pair: begin_dispatch + record_outcome of a new fact, the journal
//     already holding 10,000 facts of the principal; FULL and NORMAL
//     synchronous writes in the same run;
//   listing: list_facts of those 10,000 facts;
//   opening: open_ai_private_store (core probe, directory, two connections,
//     installation id) against probe_core alone, the start-up cost;
//   reconcile: reconcile_ai_execution of one unconfirmed managed request
//     against the account fake on loopback (answering at once), the journal
//     holding 1,000 and 10,000 facts of the signed-in principal (the whole
//     listing is read), beside its two parts alone in the same run: the
//     bare list_execution_facts of that journal and the query's GET.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.h"
#include "base/json.h"
#include "bench/support/account_rig.h"
#include "bench/support/run_figures.h"
#include "mail-ai/corehost/connection.h"
#include "mail-ai/send/journal/fact_record.h"
#include "mail-ai/send/journal/private_store.h"
#include "mail-ai/send/reconciliation/reconcile.h"
#include "mail-ai/tests/corehost/staged_core.h"
#include "tests/support/servers/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace kiv::ai;

// Shared by the seeding and by the row check in journal_figures, so the listing is held to the
// same size that was written.
constexpr int kFacts = 10000;

// Pins the core package named by the build's two macros. A failure ends the whole process, so
// callers get a usable pointer or never return.
std::shared_ptr<CorePackage> package() {
  auto pinned = testing::pin_core_package(KIV_BENCH_CORE, KIV_BENCH_PACK_SHA256);
  if (!pinned) {
    std::fprintf(stderr, "core package: %s\n", pinned.error().c_str());
    std::exit(1);
  }
  return *pinned;
}

using kiv::bench::Figures;
using kiv::bench::time_runs;

// A fact that depends only on ref, with state left at its default for the caller to set. The
// resource comes from the length of ref modulo 4: "bench-FULL-7" has 12 characters and gives
// "mailbox:0". The idempotency UUID is the same for every fact, so request_ref is what tells facts
// apart.
FactRecord fact(const std::string& ref) {
  FactRecord f;
  f.request_ref = ref;
  f.kind = "model";
  f.authorization = "byok";
  f.principal = "bench@example.test";
  f.environment = "production";
  f.resource = "mailbox:" + std::to_string(ref.size() % 4);
  f.epoch = 1;
  f.operation = "rewrite";
  f.session_id = "session-" + ref;
  f.request_hash = kiv::digest::sha256_hex(ref);
  f.idempotency_uuid = "0b1f6c2e-3d4a-4b5c-8d6e-7f8091a2b3c4";
  f.attempt = 1;
  return f;
}

// Reduces SQLite's result to a bool; the error text is not kept.
bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// A completed fact as a long-used journal holds it.
FactRecord filler(const std::string& ref) {
  FactRecord f = fact(ref);
  f.state = FactState::completed;
  f.http_status = 200;
  f.prompt_tokens = 120;
  f.completion_tokens = 40;
  f.audit = kiv::json::Value{{"kind", "model"}, {"request_ref", f.request_ref}};
  return f;
}

// `count` facts made by `make` in one transaction.
bool fill(PrivateJournal& journal, int count, const std::function<FactRecord(int)>& make) {
  // Goes straight to the table through the journal's own connection instead of begin_dispatch. One
  // transaction means one commit for the whole fill rather than one for each row.
  return journal.with_connection([&](sqlite3* db) {
    if (!exec(db, "BEGIN")) return false;
    sqlite3_stmt* stmt = nullptr;
    // No column names are given, so the four values rely on the table's column order: principal,
    // resource, request_ref, then the serialized record.
    sqlite3_prepare_v2(db, "INSERT INTO ai_execution_facts VALUES(?1,?2,?3,?4)", -1, &stmt,
                       nullptr);
    for (int i = 0; i < count; ++i) {
      const FactRecord f = make(i);
      const std::string text = write_fact_record(f);
      // SQLITE_TRANSIENT makes SQLite copy the text: f and text die at the end of each pass, while
      // bindings outlast sqlite3_reset.
      sqlite3_bind_text(stmt, 1, f.principal.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 2, f.resource.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 3, f.request_ref.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 4, text.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) != SQLITE_DONE) return false;
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    return exec(db, "COMMIT");
  });
}

// Each mode gets its own directory and journal, so the second mode does not start with the rows
// the first one added.
void journal_figures(const char* mode, int samples) {
  auto dir = kiv::testing::TempDir::create("kiv-journal-bench");
  if (!dir) std::exit(1);
  auto journal = open_journal_database(*dir / "production.sqlite");
  if (!journal) {
    std::fprintf(stderr, "%s\n", journal.error().c_str());
    std::exit(1);
  }
  const std::string pragma = std::string("PRAGMA synchronous=") + mode;
  if (!(*journal)->with_connection([&](sqlite3* db) { return exec(db, pragma.c_str()); }) ||
      !fill(**journal, kFacts, [](int i) { return filler("fill-" + std::to_string(i)); })) {
    std::exit(1);
  }
  // The ref joins mode and index, so each index writes a new fact. The same record then goes to
  // record_outcome, moved there because it is not needed again.
  const Figures pair = time_runs(samples, [&](int i) {
    FactRecord f = fact(std::string("bench-") + mode + "-" + std::to_string(i));
    if (!(*journal)->begin_dispatch(f)) return false;
    f.state = FactState::completed;
    f.http_status = 200;
    return (*journal)->record_outcome(std::move(f)).has_value();
  });
  // Reading the whole journal costs far more than one pair, so it gets fewer runs: 400 samples
  // give 20, and 100 or fewer give 5.
  const Figures list = time_runs(std::max(5, samples / 20), [&](int) {
    auto facts = (*journal)->list_facts("bench@example.test", "");
    // At least, not exactly: the timed pairs above added facts under the same principal, so the
    // list is longer than the seeded count.
    return facts && facts->size() >= static_cast<std::size_t>(kFacts);
  });
  std::printf("%-6s write pair at %d facts: p50 %.3f ms  p95 %.3f ms\n", mode, kFacts, pair.p50_ms,
              pair.p95_ms);
  std::printf("%-6s list_facts of %d facts: p50 %.2f ms  p95 %.2f ms\n", mode, kFacts, list.p50_ms,
              list.p95_ms);
}

constexpr const char* kUnconfirmed = "unconfirmed-1";
// Used in three places that must agree: the unconfirmed fact's idempotency UUID, the reply
// scripted on the fake, and the URL of the bare GET.
constexpr const char* kRequestUuid = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";

// The signed-in principal's journal: `count` - 1 completed facts, half of
// them managed, then the one unconfirmed managed request, last.
FactRecord principal_fact(int i, int count) {
  FactRecord f = filler("fill-" + std::to_string(i));
  f.principal = kiv::ai::bench::kRigEmail;
  f.resource = "mailbox:acc1";  // the one mailbox AI may use
  f.authorization = i % 2 ? "managed" : "byok";
  // Undoes what filler settled: the state becomes pending_unknown, and the HTTP status and
  // completion tokens are cleared. With a count of 1,000 this is i = 999.
  if (i == count - 1) {
    f.request_ref = kUnconfirmed;
    f.authorization = "managed";
    f.idempotency_uuid = kRequestUuid;
    f.state = FactState::pending_unknown;
    f.http_status.reset();
    f.completion_tokens.reset();
  }
  return f;
}

void reconcile_figures(int count, int samples) {
  using kiv::json::Value;
  auto dir = kiv::testing::TempDir::create("kiv-reconcile-bench");
  if (!dir) std::exit(1);
  kiv::ai::bench::AccountRig rig;
  auto journal = open_journal_database(*dir / "production.sqlite");
  // The chain stops at the first failure, so the journal is installed in the rig's hooks only once
  // it is open and filled.
  if (!journal || !fill(**journal, count, [&](int i) { return principal_fact(i, count); }) ||
      !rig.hooks->execution()->store->installation.set(
          {"production", "0b1f6c2e-3d4a-4b5c-8d6e-7f8091a2b3c4", *journal,
           std::make_shared<kiv::ai::bench::OneMailbox>()})) {
    std::fprintf(stderr, "reconcile journal\n");
    std::exit(1);
  }
  // The fake must know this request before the first reconciliation asks for it. Its token usage
  // matches the 120 and 40 that filler records.
  rig.fake->account().script_managed_request(
      kRequestUuid, kiv::testing::AccountServiceFake::managed_request_record(
                        Value{{"id", kRequestUuid},
                              {"product_key", "mail"},
                              {"state", "completed"},
                              {"usage", {{"input_tokens", 120}, {"output_tokens", 40}}},
                              {"actual_micro", 1500}}));

  const auto reconcile = [&] {
    auto out =
        kiv::ai::bench::await_on(rig.runtime, rig.hooks->reconcile_ai_execution(kUnconfirmed));
    // time_runs is handed only a bool, so the reason for a failure is printed here.
    if (!out)
      std::fprintf(stderr, "reconcile: %s %s\n", out.error().code.c_str(),
                   out.error().message.c_str());
    return out.has_value();
  };
  const auto listing = [&] {
    auto facts = rig.hooks->list_execution_facts("");
    // An exact count: a reconciliation that added a row instead of updating one would make this
    // run fail.
    return facts && facts->size() == static_cast<std::size_t>(count);
  };
  // Built once, outside the timed lambda; the headers, in contrast, are built anew in each run.
  const std::string url = managed_request_url(rig.fake->origin(), kRequestUuid);
  const auto query = [&] {
    HeaderList headers = {{"Authorization", "Bearer " + rig.session.access_token},
                          {"X-KIV-Product", "mail"}};
    return kiv::ai::bench::await_on(rig.runtime,
                                    rig.hooks->state()->single_attempt->get_request(url, headers))
        .has_value();
  };
  // A few unmeasured rounds: connections, statements and pages warm.
  time_runs(3, [&] { return reconcile() && listing() && query(); });
  const Figures whole = time_runs(samples, reconcile);
  const Figures list = time_runs(samples, listing);
  const Figures get = time_runs(samples, query);
  // The ratios compare medians. With 6 ms for the whole, 4 ms for the listing and 1 ms for the
  // GET, they read 1.50x, 6.00x and 1.20x.
  std::printf(
      "reconcile at %5d facts: p50 %.2f ms  p95 %.2f ms  (%.2fx the listing, %.2fx the GET, "
      "%.2fx both)\n",
      count, whole.p50_ms, whole.p95_ms, whole.p50_ms / list.p50_ms, whole.p50_ms / get.p50_ms,
      whole.p50_ms / (list.p50_ms + get.p50_ms));
  std::printf("  list_execution_facts:  p50 %.2f ms  p95 %.2f ms\n", list.p50_ms, list.p95_ms);
  std::printf("  the query's GET alone: p50 %.2f ms  p95 %.2f ms\n", get.p50_ms, get.p95_ms);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, which the lower bound turns into 20 samples.
  // "reconcile" is read only as the second argument, so a sample count has to come before it.
  const int samples = argc > 1 ? std::max(20, std::atoi(argv[1])) : 400;
  const bool reconcile_only = argc > 2 && std::string_view(argv[2]) == "reconcile";
  if (!reconcile_only) {
    journal_figures("FULL", samples);
    journal_figures("NORMAL", samples);
  }
  // 400 samples become 40 for each size; 200 or fewer become 20.
  for (int count : {1000, 10000}) reconcile_figures(count, std::max(20, samples / 10));
  // Leaves before package(), so a reconcile-only run does not need the core package.
  if (reconcile_only) return 0;

  // Pinned once, outside the timings, and shared by both measures below.
  auto core = package();
  const int starts = std::max(5, samples / 40);
  const Figures probe = time_runs(starts, [&](int) {
    // Rebuilt in every run because probe_core is given the config by move. The origin uses the
    // reserved .invalid domain, which does not resolve.
    CoreHostConfig config;
    config.authorization = "byok";
    config.origin = "https://core-probe.invalid";
    config.package = core;
    return probe_core(std::move(config)).has_value();
  });
  auto data = kiv::testing::TempDir::create("kiv-store-bench");
  if (!data) return 1;
  // Only two directories are used, so with 10 starts at most two are fresh and the median mostly
  // reflects a restart.
  const Figures open = time_runs(starts, [&](int i) {
    const auto dir = data->path() / std::to_string(i % 2);  // fresh, then a restart
    std::filesystem::create_directories(dir);
    // Local to the run, so nothing opened by one start is carried into the next, and its
    // destruction happens before the lambda returns.
    AiPrivateStore store;
    return open_ai_private_store(store, {dir, "production", nullptr, core}).has_value();
  });
  std::printf("probe_core alone:              p50 %.2f ms  p95 %.2f ms\n", probe.p50_ms,
              probe.p95_ms);
  std::printf("open_ai_private_store (probe): p50 %.2f ms  p95 %.2f ms  (%.2fx the probe)\n",
              open.p50_ms, open.p95_ms, open.p50_ms / probe.p50_ms);
  return 0;
}
