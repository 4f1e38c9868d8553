// The guarded AI send under faults and kills, on demand: seeded runs, each
// a random route (local SMTP or the mail center), a random fault of that
// route's peer (none, or one step of the SMTP session dropping, stalling or
// answering 4xx/5xx; the center refusing, dropping before or after reading,
// accepting then dropping, stalling, answering 500 or cutting the body), a
// random end of kiv-invoke (none, kill -9 at a random instant, or kill -9
// held at one of the send's pause points) and sometimes two sends of the
// draft at once. Then, as a user would: restart, let the start-up settle
// interrupted sends, reconcile every unsettled mail-center fact, and try to
// send every draft again (refused where the journal holds its send).
//
// What must hold, checked after every run: no draft delivered twice (SMTP
// transactions per recipient, center items and POSTs per request_id), no
// fact left "dispatched", "succeeded" only when delivered once, "failed"
// only when not delivered, "pending_unknown" only after a kill or a fault.
// A violation is printed and the exit status is 1.
//
// Figures, each beside a baseline of the same run: the time from a restart
// to the settled journal (baseline: a restart with nothing to settle), and
// a clean send's p50/p95 per route (baseline: the same message through the
// plain compose_send, and the center's outbound POST through center_request).
//
// The tree: optimised, with the loopback mail center and the pause points
// (both follow KIV_LOOPBACK_MAIL_CENTER):
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
//     -DKIV_DEBUG_INFO=lines -DKIV_LINK_TESTS=OFF -DKIV_LOOPBACK_MAIL_CENTER=ON
//   ninja -C build/bench mail-ai-send-faults-bench
//   build/bench/bench/mail-ai-send-faults/mail-ai-send-faults-bench [runs] [seed]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/uuid.h"
#include "tests/support/eventually.h"
#include "tests/support/send-faults/send_rig.h"
#include "tests/support/servers/temp_dir.h"

namespace {

using kiv::json::Value;
using kiv::testing::CenterFault;
using kiv::testing::InvokeSession;
using kiv::testing::SendRig;
using kiv::testing::SendRoute;
using kiv::testing::SmtpFault;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kStall{50};
constexpr milliseconds kSendDelay{30};
constexpr milliseconds kLongestInstant{80};
constexpr const char* kOutbound = "/api/v1/mail/desktop/outbound";
constexpr const char* kPoints[] = {"after-decision", "after-claim", "before-send",
                                   "before-outcome"};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Percentiles {
  double p50 = 0, p95 = 0;
  std::size_t n = 0;
};
Percentiles percentiles(std::vector<double> ms) {
  Percentiles p;
  p.n = ms.size();
  if (ms.empty()) return p;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, std::size_t(q * ms.size()))]; };
  p.p50 = at(0.5);
  p.p95 = at(0.95);
  return p;
}

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

struct FaultChoice {
  std::string name;
  std::optional<SmtpFault> smtp;
  std::optional<CenterFault> center;
};

std::vector<FaultChoice> smtp_faults() {
  std::vector<FaultChoice> out = {{"none", std::nullopt, std::nullopt}};
  for (auto step : kiv::testing::kSmtpFaultSteps) {
    for (auto action : kiv::testing::kSmtpFaultActions) {
      out.push_back({fmt::format("smtp {}/{}", kiv::testing::smtp_fault_step_name(step),
                                 kiv::testing::smtp_fault_action_name(action)),
                     SmtpFault{step, action, kStall}, std::nullopt});
    }
  }
  return out;
}

std::vector<FaultChoice> center_faults() {
  return {{"none", std::nullopt, std::nullopt},
          {"center refused", std::nullopt, CenterFault::refused()},
          {"center dropped unread", std::nullopt, CenterFault::dropped_unread()},
          {"center dropped read", std::nullopt, CenterFault::dropped_read()},
          {"center accepted dropped", std::nullopt, CenterFault::dropped()},
          {"center stalled", std::nullopt, CenterFault::stalled(kStall)},
          {"center 500", std::nullopt, CenterFault::answer(500)},
          {"center cut", std::nullopt, CenterFault::cut()}};
}

class Bench {
 public:
  Bench(SendRig& rig, std::filesystem::path pauses) : rig_(rig), pauses_(std::move(pauses)) {}

  std::unique_ptr<InvokeSession> launch_paused() const {
    return rig_.launch({"KIV_TEST_PAUSE_AT=after-decision,after-claim,before-send,before-outcome",
                        "KIV_TEST_PAUSE_DIR=" + pauses_.string(), "KIV_TEST_PAUSE_LIMIT_MS=60000"},
                       {"--instant-sent-looks"});
  }
  void release(const char* point, bool on) const {
    const auto file = pauses_ / (std::string(point) + ".release");
    if (on) {
      std::ofstream(file) << "go\n";
    } else {
      std::filesystem::remove(file);
    }
  }
  bool reached(const char* point, const std::string& ref) const {
    return std::filesystem::exists(pauses_ / (std::string(point) + "." + ref + ".reached"));
  }

  // The violations of one run, as texts.
  std::vector<std::string> violations;
  std::map<std::string, int> per_fault, per_kill, final_states, kill_states;
  int uncertain = 0, uncertain_delivered = 0, resent = 0, refused_again = 0;
  std::vector<double> settle_ms;

  void run(int index, std::mt19937_64& random, std::unique_ptr<InvokeSession>& s, bool pausable);

 private:
  void violation(int index, const std::string& what) {
    violations.push_back(fmt::format("run {}: {}", index, what));
  }

  SendRig& rig_;
  std::filesystem::path pauses_;
};

void Bench::run(int index, std::mt19937_64& random, std::unique_ptr<InvokeSession>& s,
                bool pausable) {
  const SendRoute route = random() % 2 == 0 ? SendRoute::smtp : SendRoute::center;
  static const auto smtp_list = smtp_faults();
  static const auto center_list = center_faults();
  const auto& list = route == SendRoute::smtp ? smtp_list : center_list;
  // A third of the runs without a fault: kills alone.
  const FaultChoice& fault = random() % 3 == 0 ? list[0] : list[1 + random() % (list.size() - 1)];
  const int kill_roll = static_cast<int>(random() % 8);  // 0-3 none, 4-5 instant, 6-7 a point
  std::string kill = "none";
  const char* point = nullptr;
  if (kill_roll >= 4 && kill_roll <= 5) kill = "instant";
  if (kill_roll >= 6) {
    point = kPoints[random() % 4];
    kill = pausable ? point : "instant";
    if (!pausable) point = nullptr;
  }
  const bool concurrent = random() % 5 == 0;
  const milliseconds instant(random() % (kLongestInstant.count() + 1));
  ++per_fault[(route == SendRoute::smtp ? "smtp: " : "center: ") + fault.name];
  ++per_kill[kill];

  const std::string to = fmt::format("run{}@example.test", index);
  auto draft = rig_.save_draft(route, to);
  if (!draft) return violation(index, "draft not saved: " + draft.error());
  const std::string ref = SendRig::reference(route, draft->id);
  const Value req = SendRig::request(*draft);
  std::vector<std::string> tokens;
  for (int i = 0; i < (concurrent ? 2 : 1); ++i) {
    auto token = SendRig::confirm(*s, req);
    if (!token) return violation(index, "not confirmed: " + token.error());
    tokens.push_back(*token);
  }

  if (fault.smtp) (void)rig_.smtp().set_fault(fault.smtp);
  if (fault.center) rig_.center().fail("POST", kOutbound, *fault.center);
  if (point) release(point, false);

  std::vector<int> ids;
  for (const auto& token : tokens) {
    ids.push_back(s->send("ai_send_draft", Value{{"req", SendRig::with_token(req, token)}}));
  }
  bool killed = false;
  if (kill == "instant") {
    std::this_thread::sleep_for(instant);  // the random instant itself
    s->kill_hard();
    killed = true;
  } else if (point) {
    if (kiv::testing::eventually([&] { return reached(point, ref); }, milliseconds(30000),
                                 milliseconds(1))) {
      s->kill_hard();
      killed = true;
    }
  }
  if (!killed) {
    for (const auto& answer : s->answers_of(ids, std::chrono::seconds(120))) {
      if (answer.contains("error")) violation(index, "no answer: " + answer.dump());
    }
  }
  if (point) release(point, true);
  if (fault.smtp) (void)rig_.smtp().set_fault(std::nullopt);
  if (fault.center) rig_.center().clear_faults();

  if (killed) {
    const auto start = Clock::now();
    s = launch_paused();
    const Value facts = SendRig::facts(*s);  // answered once the start-up has settled
    settle_ms.push_back(ms_since(start));
    for (const auto& f : facts) {
      if (SendRig::state_of(f) == "dispatched") {
        violation(index, "left dispatched after the restart: " + f.value("request_ref", ""));
      }
    }
  }

  // Settle as the user would: reconcile a centre fact until the centre
  // answers, send a draft without a fact again.
  Value fact = SendRig::fact(*s, ref);
  if (fact.is_null()) {
    auto token = SendRig::confirm(*s, req);
    if (!token) {
      violation(index, "no fact, yet not confirmable: " + token.error());
    } else {
      const Value again =
          s->resolve("ai_send_draft", Value{{"req", SendRig::with_token(req, *token)}});
      ++resent;
      if (again.value("ok", false) != true) violation(index, "resend failed: " + again.dump());
    }
    fact = SendRig::fact(*s, ref);
  } else {
    auto again = SendRig::confirm(*s, req);
    if (again) {
      violation(index, "confirmed again although the journal holds its send");
    } else if (again.error().find("AI_SEND_ALREADY_DISPATCHED") != std::string::npos) {
      ++refused_again;
    }
  }
  if (route == SendRoute::center) {
    kiv::testing::eventually(
        [&] {
          const std::string state = SendRig::state_of(fact);
          if (state != "pending_unknown" && state != "queued") return true;
          const Value answer = s->resolve("ai_execution_reconcile", Value{{"reference", ref}});
          fact = SendRig::fact(*s, ref);
          // Asking again only helps while the centre may still change its answer.
          const std::string code = answer.is_object() && answer.contains("error")
                                       ? answer["error"].value("code", "")
                                       : std::string();
          if (!code.empty() && code != "AI_SEND_PENDING" && code != "MAIL_NETWORK") {
            violation(index, "reconcile failed: " + answer.dump());
            return true;
          }
          const std::string now = SendRig::state_of(fact);
          // An item the centre never got stays unknown: asking again changes nothing.
          return now != "queued" &&
                 (now != "pending_unknown" || rig_.center_copies(draft->id) == 0);
        },
        milliseconds(10000), milliseconds(20));
  }

  const std::string state = SendRig::state_of(fact);
  ++final_states[std::string(kiv::testing::send_route_name(route)) + " " + state];
  ++kill_states[kill + " -> " + state];
  const std::size_t copies = rig_.copies(route, draft->id);
  std::size_t transactions = 0;
  if (auto received = rig_.smtp().received()) {
    for (const auto& m : *received) {
      transactions += std::ranges::count(m.rcpt_to, to);
    }
  }
  if (copies > 1 || transactions > 1 || rig_.center_posts(draft->id) > 1) {
    violation(index, fmt::format("delivered more than once: {} copies, {} transactions, {} posts",
                                 copies, transactions, rig_.center_posts(draft->id)));
  }
  if (state == "dispatched") violation(index, "left dispatched");
  if (state == "succeeded" && copies != 1) violation(index, "succeeded but not delivered once");
  if (state == "failed" && copies != 0) violation(index, "failed but delivered");
  if (state == "pending_unknown") {
    ++uncertain;
    uncertain_delivered += copies == 1;
    if (!killed && fault.name == "none") violation(index, "unknown without a kill or a fault");
  }
  if (state == "<none>") violation(index, "no fact after the resend");
}

// Clean sends of one route, each timed alone; the drafts confirmed first.
std::vector<double> clean_sends(SendRig& rig, InvokeSession& s, SendRoute route, int n) {
  std::vector<Value> requests;
  for (int i = 0; i < n; ++i) {
    auto draft = rig.save_draft(route, fmt::format("clean{}@example.test", i));
    if (!draft) return {};
    const Value req = SendRig::request(*draft);
    auto token = SendRig::confirm(s, req);
    if (!token) return {};
    requests.push_back(SendRig::with_token(req, *token));
  }
  std::vector<double> ms;
  for (const auto& req : requests) {
    const auto start = Clock::now();
    const Value answer = s.resolve("ai_send_draft", Value{{"req", req}});
    ms.push_back(ms_since(start));
    if (answer.value("ok", false) != true) {
      std::fprintf(stderr, "clean send failed: %s\n", answer.dump().c_str());
      return {};
    }
  }
  return ms;
}

// The same messages through the plain paths.
std::vector<double> plain_sends(SendRig& rig, InvokeSession& s, SendRoute route, int n) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    Value args;
    std::string command;
    if (route == SendRoute::smtp) {
      command = "compose_send";
      args = {{"accountId", rig.account_id(route)},
              {"to", fmt::format("plain{}@example.test", i)},
              {"cc", ""},
              {"subject", "Re: 预算"},
              {"body", "Yes, Friday.\n\n> Numbers?"},
              {"options", Value::object()}};
    } else {
      const std::string id = kiv::uuid::v4();
      command = "center_request";
      args = {{"accountId", rig.account_id(route).substr(7)},
              {"request",
               {{"method", "POST"},
                {"path", "/outbound"},
                {"body",
                 {{"id", id},
                  {"request_id", id},
                  {"mailbox", "a@center.test"},
                  {"mode", "new"},
                  {"to", {fmt::format("plain{}@example.test", i)}},
                  {"cc", Value::array()},
                  {"subject", "Re: 预算"},
                  {"text", "Yes, Friday."},
                  {"revision", "new"},
                  {"send", true}}}}}};
    }
    const auto start = Clock::now();
    const Value answer = s.resolve(command, args);
    ms.push_back(ms_since(start));
    if (answer.value("ok", false) != true) {
      std::fprintf(stderr, "%s failed: %s\n", command.c_str(), answer.dump().c_str());
      return {};
    }
  }
  return ms;
}

void print_ratio(const char* what, const Percentiles& p, const Percentiles& base,
                 const char* base_name) {
  std::printf(
      "%-28s p50 %7.1f ms  p95 %7.1f ms  (n=%zu)   %s p50 %7.1f p95 %7.1f   ratio p50 %.2f p95 "
      "%.2f\n",
      what, p.p50, p.p95, p.n, base_name, base.p50, base.p95, base.p50 > 0 ? p.p50 / base.p50 : 0.0,
      base.p95 > 0 ? p.p95 / base.p95 : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const int runs = argc > 1 ? std::atoi(argv[1]) : 1000;
  const std::uint64_t seed =
      argc > 2 ? std::strtoull(argv[2], nullptr, 10)
               : static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
  std::printf("mail-ai-send-faults: %d runs, seed %llu, load at start %s\n", runs,
              static_cast<unsigned long long>(seed), loadavg().c_str());

  auto rig = SendRig::start({.invoke_bin = KIV_INVOKE_BIN, .lifetime = std::chrono::hours(2)});
  if (!rig) {
    std::fprintf(stderr, "servers: %s\n", rig.error().c_str());
    return 2;
  }
  const auto pauses = (*rig)->home() / "pauses";
  std::filesystem::create_directories(pauses);
  Bench bench(**rig, pauses);
  for (const char* point : kPoints) bench.release(point, true);

  // The clean figures first, on a process that holds nowhere.
  {
    auto s = (*rig)->launch({}, {"--instant-sent-looks"});
    if (auto prepared = (*rig)->prepare(*s); !prepared) {
      std::fprintf(stderr, "prepare: %s\n%s\n", prepared.error().c_str(), s->err().c_str());
      return 2;
    }
    constexpr int kClean = 60;
    for (SendRoute route : {SendRoute::smtp, SendRoute::center}) {
      const auto base = percentiles(plain_sends(**rig, *s, route, kClean));
      const auto ai = percentiles(clean_sends(**rig, *s, route, kClean));
      print_ratio(fmt::format("clean send, {}", kiv::testing::send_route_name(route)).c_str(), ai,
                  base, route == SendRoute::smtp ? "compose_send" : "center_request POST");
    }
    s->finish();
  }
  std::vector<double> restarts;
  for (int i = 0; i < 10; ++i) {
    const auto start = Clock::now();
    auto s = bench.launch_paused();
    (void)SendRig::facts(*s);
    restarts.push_back(ms_since(start));
    s->finish();
  }

  (*rig)->center().set_send_delay(kSendDelay);
  auto s = bench.launch_paused();
  // Whether this tree holds at the pause points at all.
  bool pausable = false;
  {
    auto draft = (*rig)->save_draft(SendRoute::smtp, "probe@example.test");
    const Value req = SendRig::request(*draft);
    auto token = SendRig::confirm(*s, req);
    bench.release("after-decision", false);
    const int id = s->send("ai_send_draft", Value{{"req", SendRig::with_token(req, *token)}});
    pausable = kiv::testing::eventually(
        [&] {
          return bench.reached("after-decision", SendRig::reference(SendRoute::smtp, draft->id));
        },
        milliseconds(5000), milliseconds(2));
    bench.release("after-decision", true);
    (void)s->answer_of(id);
    if (!pausable) std::printf("this tree does not hold at pause points: kills at instants only\n");
  }

  std::mt19937_64 random(seed);
  const auto started = Clock::now();
  for (int i = 0; i < runs; ++i) {
    bench.run(i, random, s, pausable);
    if ((i + 1) % 100 == 0) {
      std::fprintf(stderr, "%d runs, %.0f s, %zu violations\n", i + 1, ms_since(started) / 1000,
                   bench.violations.size());
    }
  }
  s->finish();

  std::printf("\n%d runs in %.0f s, load at end %s\n", runs, ms_since(started) / 1000,
              loadavg().c_str());
  std::printf("\nruns per fault:\n");
  for (const auto& [name, n] : bench.per_fault) std::printf("  %-34s %d\n", name.c_str(), n);
  std::printf("runs per end of kiv-invoke:\n");
  for (const auto& [name, n] : bench.per_kill) std::printf("  %-34s %d\n", name.c_str(), n);
  std::printf("final states:\n");
  for (const auto& [name, n] : bench.final_states) std::printf("  %-34s %d\n", name.c_str(), n);
  std::printf("final states per end of kiv-invoke:\n");
  for (const auto& [name, n] : bench.kill_states) std::printf("  %-34s %d\n", name.c_str(), n);
  std::printf("uncertain ends: %d, of them truly delivered: %d\n", bench.uncertain,
              bench.uncertain_delivered);
  std::printf("drafts sent again after no fact: %d; refused again by the journal: %d\n",
              bench.resent, bench.refused_again);
  print_ratio("restart to settled", percentiles(bench.settle_ms), percentiles(restarts),
              "plain restart");
  std::printf("\nviolations: %zu\n", bench.violations.size());
  for (std::size_t i = 0; i < bench.violations.size() && i < 40; ++i) {
    std::printf("  %s\n", bench.violations[i].c_str());
  }
  return bench.violations.empty() ? 0 : 1;
}
