// Times one whole model operation through the core host against a loopback
// provider (package checks, start, handshake, session, one "text/complete"
// with its provider exchange, shutdown) against its peer, a bare spawn of a
// trivial program (/bin/true started and reaped through the same spawn as
// the core), in rounds whose sides alternate; the ratio of each round's
// medians, then their median and range. Beside it, from the same rounds:
// the core's start to a finished handshake, its shutdown, the start-up
// probe (start, handshake, shutdown), the checks of a start that reuses
// the sealed copy, and the hash of a fresh copy of the core, which a
// process pays once, at its first start; the operation's steps timed apart
// (start with handshake and session/open, the call, the shutdown) and the
// provider exchange alone (one request through the same HTTP client, on a new
// connection and on a kept one). With OTHER_CORE (a core
// program in a folder of its own, where its manifest is written), the whole operation with that
// core joins the rounds as a third side: a core built before a change against the one after it.
// With "profile" first, only whole operations run, as many as given, for a
// profiler or a system call trace to look at.
//   mail-ai-bench [iterations per round = 50] [rounds = 5] [OTHER_CORE]
//   mail-ai-bench profile [operations = 1000]
#include <fcntl.h>
#include <httplib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "bench/support/ai_bench_ports.h"
#include "bench/support/loopback_call.h"
#include "bench/support/run_figures.h"
#include "mail-ai/corehost/session.h"
#include "mail-ai/corehost/wire.h"
#include "mail-ai/tests/corehost/staged_core.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace {

using namespace kiv::ai;
using kiv::bench::Figures;
using kiv::bench::time_runs;

std::shared_ptr<CorePackage> package(const char* core = KIV_BENCH_CORE) {
  auto pinned = testing::pin_core_package(core, KIV_BENCH_PACK_SHA256);
  if (!pinned) {
    std::fprintf(stderr, "core package: %s\n", pinned.error().c_str());
    std::exit(1);
  }
  return *pinned;
}

// /bin/true through the core's own spawn: pipes, the environment of two
// variables, the exec from a descriptor, then the reap.
bool bare_spawn(int program) {
  const std::string argv[] = {"true"};
  const std::string env[] = {"HOME=/tmp", "KIV_KEYRING=filevault-only"};
  auto child = kiv::platform::spawn_piped(program, argv, env);
  if (!child) return false;
  child->stdin_write.reset();
  return kiv::platform::reap_child(child->pidfd.get()) == 0;
}

std::string load_text() {
  double l[3] = {0, 0, 0};
  if (getloadavg(l, 3) != 3) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", l[0], l[1], l[2]);
  return text;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// CPU time of this process and of its reaped children (the cores, the
// trivial program), in ms: on a loaded machine the wall times also measure
// the neighbours.
double cpu_ms() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    getrusage(who, &usage);
    for (const timeval& t : {usage.ru_utime, usage.ru_stime}) {
      total += static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) * 1e-3;
    }
  }
  return total;
}

struct Series {
  const char* name;
  std::function<bool()> run;
  std::vector<double> p50s;
  std::vector<double> cpus = {};  // mean CPU ms of a run, per round
};

// One round of `s`: its p50, and its CPU per run.
void run_round(Series& s, int iterations) {
  const double before = cpu_ms();
  s.p50s.push_back(time_runs(iterations, s.run).p50_ms);
  s.cpus.push_back((cpu_ms() - before) / iterations);
}

void print_series(const Series& s) {
  const auto [lo, hi] = std::minmax_element(s.p50s.begin(), s.p50s.end());
  std::printf("  %-44s median of round p50s %6.3f ms (%.3f-%.3f)", s.name, median(s.p50s), *lo,
              *hi);
  if (!s.cpus.empty()) std::printf(", CPU %.3f ms a run", median(s.cpus));
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const bool profile_only = argc > 1 && std::string_view(argv[1]) == "profile";
  if (profile_only) {
    --argc;
    ++argv;
  }
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : profile_only ? 1000 : 50;
  const int rounds = std::max(3, argc > 2 ? std::atoi(argv[2]) : 5);
  httplib::Server provider;
  provider.Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"Bonjour"},"finish_reason":"stop"}],"usage":{"prompt_tokens":30,"completion_tokens":2,"total_tokens":32}})",
        "application/json");
  });
  // As a provider's front server does: a connection kept for many requests
  // (httplib's default closes it after five), an answer's pieces sent at
  // once (without TCP_NODELAY the body of an answer on a kept connection
  // waits for the delayed ACK of its head, 40 ms).
  provider.set_keep_alive_max_count(100'000);
  provider.set_tcp_nodelay(true);
  const int port = provider.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { provider.listen_after_bind(); });

  AiCallContext context = bench::loopback_call_context(
      port, package(), {"mail", "bench", "alice", "mailbox:1", 1}, "bench");
  const CorePackage& core = *context.host_config.package;
  kiv::platform::UniqueFd trivial(::open("/bin/true", O_RDONLY | O_CLOEXEC));
  if (!trivial) {
    std::fprintf(stderr, "/bin/true: cannot open\n");
    return 1;
  }

  Series bare{"bare spawn of /bin/true (the peer)", [&] { return bare_spawn(trivial.get()); }, {}};
  Series whole{
      "whole operation",
      [&] {
        context.journal = std::make_shared<bench::MemoryFacts>();
        auto text =
            complete_text(context, "Translate", "<content>hello</content>", kCompletionBudget);
        if (!text) {
          std::fprintf(stderr, "%s %s\n", text.error().code.c_str(), text.error().message.c_str());
        }
        return text && *text == "Bonjour";
      },
      {}};
  if (profile_only) {
    // A failed operation ends the program (time_runs).
    const auto figures = time_runs(iterations, whole.run);
    provider.stop();
    serving.join();
    std::printf("%d operations: p50 %.3f ms, p95 %.3f ms, longest %.3f ms\n", iterations,
                figures.p50_ms, figures.p95_ms, figures.max_ms);
    return 0;
  }
  std::optional<AiCallContext> other_context;
  if (argc > 3) {
    other_context = bench::loopback_call_context(
        port, package(argv[3]), {"mail", "bench", "alice", "mailbox:1", 1}, "bench");
  }
  Series other{"whole operation with OTHER_CORE",
               [&] {
                 other_context->journal = std::make_shared<bench::MemoryFacts>();
                 auto text = complete_text(*other_context, "Translate", "<content>hello</content>",
                                           kCompletionBudget);
                 return text && *text == "Bonjour";
               },
               {}};
  Series started{"  core start to a finished handshake", {}, {}};
  Series shutdown{"  core shutdown after the handshake", {}, {}};
  Series opened{"  start, handshake and session/open", {}, {}};
  Series called{"  text/complete with its provider exchange", {}, {}};
  Series closed{"  shutdown after the call", {}, {}};
  // One completion request to the loopback provider, as the transport sends
  // it, through `send` (a new connection each time, or a kept one).
  const auto exchange_through = [port](auto send) {
    return [port, send] {
      kiv::platform::HttpRequest request;
      request.method = "POST";
      request.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
      request.body = R"({"model":"bench-model","messages":[]})";
      request.headers.emplace_back("Content-Type", "application/json");
      kiv::platform::HttpOptions options;
      options.https_only = false;
      options.environment_proxy = true;
      auto response = send(request, options);
      return response && response->status == 200;
    };
  };
  Series exchange{"provider exchange alone (one HTTP request)",
                  exchange_through([](const auto& request, const auto& options) {
                    return kiv::platform::http_request(request, options);
                  }),
                  {}};
  kiv::platform::KeptHttpConnections kept;
  Series kept_exchange{"provider exchange alone, connection kept",
                       exchange_through([&kept](const auto& request, const auto& options) {
                         return kept.request(request, options);
                       }),
                       {}};
  Series probe{"start-up probe (start, handshake, shutdown)",
               [&] { return probe_core(context.host_config).has_value(); },
               {}};
  Series reused{"checks of a start with the sealed copy kept",
                [&] { return load_verified_core_reusing(*core.binary, core.pin).has_value(); },
                {}};
  Series fresh{"hash of a fresh sealed copy (once a process)",
               [&] { return load_verified_core(*core.binary, core.pin).has_value(); },
               {}};

  std::printf("core bytes: %llu; %d rounds of %d runs a side; load %s\n",
              static_cast<unsigned long long>(core.pin.binary_bytes), rounds, iterations,
              load_text().c_str());
  std::vector<double> ratios, cpu_ratios, other_ratios, other_cpu_ratios;
  for (int r = 0; r < rounds; ++r) {
    // The peer and the operation change places every round.
    Series* first = r % 2 == 0 ? &bare : &whole;
    Series* second = r % 2 == 0 ? &whole : &bare;
    run_round(*first, iterations);
    run_round(*second, iterations);
    ratios.push_back(whole.p50s.back() / bare.p50s.back());
    cpu_ratios.push_back(whole.cpus.back() / bare.cpus.back());
    if (other_context) {
      run_round(other, iterations);
      other_ratios.push_back(other.p50s.back() / bare.p50s.back());
      other_cpu_ratios.push_back(other.cpus.back() / bare.cpus.back());
    }

    std::vector<double> start_ms, stop_ms;
    for (int i = 0; i < iterations; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      auto connection = spawn_core(context.host_config);
      const auto t1 = std::chrono::steady_clock::now();
      if (!connection) {
        std::fprintf(stderr, "%s\n", connection.error().c_str());
        return 1;
      }
      shutdown_core(std::move(*connection));
      const auto t2 = std::chrono::steady_clock::now();
      start_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      stop_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    // The operation's steps one by one: the session, the call, the shutdown.
    std::vector<double> open_ms, call_ms, close_ms;
    for (int i = 0; i < iterations; ++i) {
      context.journal = std::make_shared<bench::MemoryFacts>();
      const auto t0 = std::chrono::steady_clock::now();
      auto session = open_core_session(context, {}, 1);
      const auto t1 = std::chrono::steady_clock::now();
      if (!session) return 1;
      NoDomainDispatcher none;
      auto params = build_product_call_params(
          *session, "task", completion_content("Translate", "<content>hello</content>"),
          kCompletionBudget);
      auto result = core_call(*session->connection, "text/complete", std::move(params), none);
      const auto t2 = std::chrono::steady_clock::now();
      if (!result) return 1;
      close_core_after_call(std::move(*session));
      const auto t3 = std::chrono::steady_clock::now();
      open_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      call_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
      close_ms.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
    }
    opened.p50s.push_back(kiv::bench::figures_of(open_ms).p50_ms);
    called.p50s.push_back(kiv::bench::figures_of(call_ms).p50_ms);
    closed.p50s.push_back(kiv::bench::figures_of(close_ms).p50_ms);
    started.p50s.push_back(kiv::bench::figures_of(start_ms).p50_ms);
    shutdown.p50s.push_back(kiv::bench::figures_of(stop_ms).p50_ms);
    for (Series* s : {&exchange, &kept_exchange, &probe, &reused, &fresh}) {
      s->p50s.push_back(time_runs(iterations, s->run).p50_ms);
    }
  }
  const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
  std::printf("whole operation / bare spawn, per round: median %.2f (%.2f-%.2f)\n", median(ratios),
              *lo, *hi);
  const auto [clo, chi] = std::minmax_element(cpu_ratios.begin(), cpu_ratios.end());
  std::printf("  in CPU time (host and children): median %.2f (%.2f-%.2f)\n", median(cpu_ratios),
              *clo, *chi);
  if (other_context) {
    const auto [olo, ohi] = std::minmax_element(other_ratios.begin(), other_ratios.end());
    std::printf("whole operation with OTHER_CORE / bare spawn: median %.2f (%.2f-%.2f)\n",
                median(other_ratios), *olo, *ohi);
    const auto [oclo, ochi] = std::minmax_element(other_cpu_ratios.begin(), other_cpu_ratios.end());
    std::printf("  in CPU time (host and children): median %.2f (%.2f-%.2f)\n",
                median(other_cpu_ratios), *oclo, *ochi);
  }
  for (const Series* s : {&bare, &whole, &started, &shutdown, &opened, &called, &closed, &exchange,
                          &kept_exchange, &probe, &reused, &fresh}) {
    print_series(*s);
  }
  if (other_context) print_series(other);
  std::printf("load after: %s\n", load_text().c_str());
  provider.stop();
  serving.join();
  return 0;
}
