// mail-ai-journal-growth-bench [rounds] [sends] [--baseline=<kiv-invoke>]:
// guarded sends across restarts of the back end on the same data, against
// the journal's size. One data home (SendRig: Dovecot, aiosmtpd and the
// account fake on loopback, a signed-in vendor session, a local account);
// every round restarts kiv-invoke on it five times, timing the start from
// the launch to the answer of its first command (the store, the private AI
// store with its check and the settling of interrupted sends come first),
// then makes `sends` guarded sends through SMTP as the review card makes
// them (ai_confirm_draft, then ai_send_draft), each timed whole, and the
// pending-draft listing the assistant shows. Between rounds the journal
// grows by the facts a long use leaves: for each past send a delivered
// "smtp" fact and three "model" facts of the turns around it, written into
// the journal file directly (no process runs then); the round's sizes are
// 0, 1,000, 4,000, 16,000 and 32,000 facts by default.
//
// Beside them, the journal's own opening as this tree does it (SQLite's
// quick check of the file, then the batch), timed in the bench's process.
//
// Each figure is printed beside its baseline in the same run: the same
// measure at the first round's size. With --baseline, a second kiv-invoke
// (say, the build before a change) runs the same steps on the same data
// in every round, the two alternating which goes first, and each figure is
// also given as the ratio of this tree's to the baseline's.
//
// The tree: optimised, accepting the loopback account fake:
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
//     -DKIV_DEBUG_INFO=lines -DKIV_LINK_TESTS=OFF -DKIV_LOOPBACK_MAIL_CENTER=ON
//   ninja -C build/bench mail-ai-journal-growth-bench
#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/uuid.h"
#include "bench/support/run_figures.h"
#include "mail-ai/send/journal/private_store.h"
#include "tests/support/send-faults/send_rig.h"

namespace {

using kiv::json::Value;
using kiv::testing::InvokeSession;
using kiv::testing::SendRig;
using kiv::testing::SendRoute;
using Clock = std::chrono::steady_clock;

constexpr int kStarts = 5;
constexpr std::size_t kSizes[] = {0, 1000, 4000, 16000, 32000};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

struct Side {
  std::string name;
  std::string bin;
  // Per round: start-up, one guarded send, the pending-draft listing (ms).
  std::vector<double> start, send, pending;
};

// The journal's own opening (its quick check and its batch) per round.
std::vector<double> opening_ms;

// What a past turn and its send leave in the journal.
kiv::ai::FactRecord past_fact(const SendRig& rig, std::string kind, std::size_t n) {
  kiv::ai::FactRecord f;
  f.kind = std::move(kind);
  f.principal = rig.principal();
  f.environment = "production";
  f.resource = "mailbox:" + rig.account_id(SendRoute::smtp);
  f.epoch = 1;
  f.session_id = fmt::format("s-{}", n / 4);
  f.request_hash = fmt::format("{:064x}", n);
  if (f.kind == "smtp") {
    const std::string draft = kiv::uuid::v4();
    f.request_ref = "smtp-" + draft;
    f.operation = "send_draft";
    f.idempotency_uuid = draft;
    f.effect_id = "<smtp-" + draft + "@kiv-mail.local>";
    f.state = kiv::ai::FactState::succeeded;
  } else {
    f.request_ref = "model-" + kiv::uuid::v4();
    f.authorization = "byok";
    f.operation = "chat_turn";
    f.idempotency_uuid = kiv::uuid::v4();
    f.http_status = 200;
    f.prompt_tokens = 1200;
    f.completion_tokens = 180;
    f.audit = Value{{"model", "gpt-6"},
                    {"tools", Value::array({"search_mail", "read_mail"})},
                    {"latency_ms", 812},
                    {"finish_reason", "stop"}};
    f.state = kiv::ai::FactState::completed;
  }
  return f;
}

bool grow_journal(const SendRig& rig, std::size_t from, std::size_t to) {
  auto journal = kiv::ai::open_journal_database(rig.journal_file());
  if (!journal) {
    std::fprintf(stderr, "journal: %s\n", journal.error().c_str());
    return false;
  }
  std::vector<kiv::ai::FactRecord> facts;
  for (std::size_t n = from; n < to; ++n) {
    facts.push_back(past_fact(rig, n % 4 == 0 ? "smtp" : "model", n));
  }
  auto written = (*journal)->begin_dispatches(std::move(facts));
  if (!written) std::fprintf(stderr, "journal: %s\n", written.error().c_str());
  journal->reset();
  std::vector<double> opened;
  for (int i = 0; i < kStarts; ++i) {
    const auto start = Clock::now();
    auto again = kiv::ai::open_journal_database(rig.journal_file());
    opened.push_back(ms_since(start));
    if (!again) return false;
  }
  opening_ms.push_back(kiv::bench::figures_of(opened).p50_ms);
  return written.has_value();
}

std::unique_ptr<InvokeSession> launch(SendRig& rig, const Side& side) {
  return std::make_unique<InvokeSession>(
      side.bin,
      std::vector<std::string>{"XDG_DATA_HOME=" + rig.home().string(),
                               "KIV_ACCOUNT_BASE_URL=" + rig.center().origin(),
                               "SSL_CERT_FILE=" + rig.mail().ca.ca_file.string()},
      std::vector<std::string>{"--instant-sent-looks"});
}

// One side's round: its starts, its sends, its listings; false on a failure.
bool run_round(SendRig& rig, Side& side, int sends, int round) {
  std::vector<double> starts;
  for (int i = 0; i < kStarts; ++i) {
    const auto start = Clock::now();
    auto s = launch(rig, side);
    const Value pong = s->resolve("ping", Value::object());
    starts.push_back(ms_since(start));
    if (pong.value("data", "") != "pong") {
      std::fprintf(stderr, "%s: no start: %s\n%s\n", side.name.c_str(), pong.dump().c_str(),
                   s->err().c_str());
      return false;
    }
    if (i + 1 < kStarts) s->finish();
    if (i + 1 < kStarts) continue;

    std::vector<double> send_ms, pending_ms;
    for (int k = 0; k < sends; ++k) {
      auto draft = rig.save_draft(SendRoute::smtp, fmt::format("r{}s{}@example.test", round, k));
      if (!draft) {
        std::fprintf(stderr, "draft: %s\n", draft.error().c_str());
        return false;
      }
      const Value req = SendRig::request(*draft);
      const auto sent_at = Clock::now();
      auto token = SendRig::confirm(*s, req);
      if (!token) {
        std::fprintf(stderr, "confirm: %s\n", token.error().c_str());
        return false;
      }
      const Value answer =
          s->resolve("ai_send_draft", Value{{"req", SendRig::with_token(req, *token)}});
      send_ms.push_back(ms_since(sent_at));
      if (answer.value("ok", false) != true) {
        std::fprintf(stderr, "send: %s\n", answer.dump().c_str());
        return false;
      }
      const auto listed_at = Clock::now();
      const Value pending = s->resolve("ai_pending_drafts", Value::object());
      pending_ms.push_back(ms_since(listed_at));
      if (pending.value("ok", false) != true) {
        std::fprintf(stderr, "pending: %s\n", pending.dump().c_str());
        return false;
      }
    }
    s->finish();
    side.send.push_back(kiv::bench::figures_of(send_ms).p50_ms);
    side.pending.push_back(kiv::bench::figures_of(pending_ms).p50_ms);
  }
  side.start.push_back(kiv::bench::figures_of(starts).p50_ms);
  return true;
}

void print_series(const char* what, const std::vector<Side>& sides,
                  std::vector<double> Side::*series, const std::vector<std::size_t>& sizes) {
  std::printf("\n%s (ms, p50):\n", what);
  std::printf("  %8s", "facts");
  for (const Side& side : sides) std::printf("  %10s  %9s", side.name.c_str(), "vs first");
  if (sides.size() == 2) std::printf("  %9s", "tree/base");
  std::printf("\n");
  for (std::size_t r = 0; r < sizes.size(); ++r) {
    std::printf("  %8zu", sizes[r]);
    for (const Side& side : sides) {
      const auto& v = side.*series;
      std::printf("  %10.2f  %8.2fx", v[r], v[0] > 0 ? v[r] / v[0] : 0.0);
    }
    if (sides.size() == 2) {
      const auto& a = sides[0].*series;
      const auto& b = sides[1].*series;
      std::printf("  %8.2fx", b[r] > 0 ? a[r] / b[r] : 0.0);
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = static_cast<int>(std::size(kSizes));
  int sends = 10;
  std::vector<Side> sides = {{"tree", KIV_INVOKE_BIN, {}, {}, {}}};
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--baseline=")) {
      sides.push_back({"baseline", arg.substr(11), {}, {}, {}});
    } else {
      positional.push_back(arg);
    }
  }
  if (!positional.empty()) rounds = std::min(rounds, std::atoi(positional[0].c_str()));
  if (positional.size() > 1) sends = std::atoi(positional[1].c_str());
  std::printf(
      "mail-ai-journal-growth: %d rounds, %d sends and %d starts per side and round, "
      "load at start %s\n",
      rounds, sends, kStarts, loadavg().c_str());

  auto rig = SendRig::start({.invoke_bin = KIV_INVOKE_BIN, .lifetime = std::chrono::hours(2)});
  if (!rig) {
    std::fprintf(stderr, "servers: %s\n", rig.error().c_str());
    return 2;
  }
  {
    auto s = (*rig)->launch({}, {"--instant-sent-looks"});
    if (auto prepared = (*rig)->prepare(*s); !prepared) {
      std::fprintf(stderr, "prepare: %s\n%s\n", prepared.error().c_str(), s->err().c_str());
      return 2;
    }
    s->finish();
  }

  // Each side starts once before the first round: its files are read from
  // disk there, not in the first figure.
  for (const Side& side : sides) launch(**rig, side)->finish();

  std::vector<std::size_t> sizes;
  std::size_t seeded = 0;
  for (int r = 0; r < rounds; ++r) {
    if (!grow_journal(**rig, seeded, kSizes[r])) return 2;
    seeded = std::max(seeded, kSizes[r]);
    std::fprintf(stderr, "round %d: %zu seeded facts\n", r, seeded);
    sizes.push_back(seeded);
    // The two sides take turns at going first.
    for (std::size_t k = 0; k < sides.size(); ++k) {
      Side& side = sides[(k + static_cast<std::size_t>(r)) % sides.size()];
      if (!run_round(**rig, side, sends, r)) return 1;
    }
  }
  struct stat info {};
  ::stat((*rig)->journal_file().c_str(), &info);
  std::printf("journal at the end: %.1f MB; load at end %s\n",
              static_cast<double>(info.st_size) / 1e6, loadavg().c_str());
  print_series("start, launch to the first answer", sides, &Side::start, sizes);
  print_series("guarded send, ai_confirm_draft + ai_send_draft", sides, &Side::send, sizes);
  print_series("pending-draft listing", sides, &Side::pending, sizes);
  std::printf(
      "\nthe journal's opening in this tree, SQLite's quick check and the batch (ms, p50):\n");
  for (std::size_t r = 0; r < sizes.size(); ++r) {
    std::printf("  %8zu  %10.2f  %8.2fx\n", sizes[r], opening_ms[r],
                opening_ms[0] > 0 ? opening_ms[r] / opening_ms[0] : 0.0);
  }
  return 0;
}
