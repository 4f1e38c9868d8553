// Times one whole model operation through the core host against a loopback
// provider: package verification, start, handshake, session, one
// "text/complete" with its provider exchange, shutdown. Baselines from the
// same run: the verification alone and the start-up probe (verify, start,
// handshake, shutdown).
//   mail-ai-bench [iterations]
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "bench/support/ai_bench_ports.h"
#include "bench/support/loopback_call.h"
#include "bench/support/run_figures.h"
#include "mail-ai/corehost/session.h"
#include "mail-ai/tests/corehost/staged_core.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace kiv::ai;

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

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  httplib::Server provider;
  provider.Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"Bonjour"},"finish_reason":"stop"}],"usage":{"prompt_tokens":30,"completion_tokens":2,"total_tokens":32}})",
        "application/json");
  });
  const int port = provider.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { provider.listen_after_bind(); });

  AiCallContext context = bench::loopback_call_context(
      port, package(), {"mail", "bench", "alice", "mailbox:1", 1}, "bench");

  const auto verify = time_runs(iterations, [&] {
    auto loaded =
        load_verified_core(*context.host_config.package->binary, context.host_config.package->pin);
    if (!loaded) std::fprintf(stderr, "%s\n", loaded.error().c_str());
    return loaded.has_value();
  });
  const auto probe = time_runs(iterations, [&] {
    auto probed = probe_core(context.host_config);
    if (!probed) std::fprintf(stderr, "%s\n", probed.error().c_str());
    return probed.has_value();
  });
  const auto whole = time_runs(iterations, [&] {
    context.journal = std::make_shared<bench::MemoryFacts>();
    auto text = complete_text(context, "Translate", "<content>hello</content>", kCompletionBudget);
    if (!text)
      std::fprintf(stderr, "%s %s\n", text.error().code.c_str(), text.error().message.c_str());
    return text && *text == "Bonjour";
  });
  std::printf("core bytes: %llu\n",
              static_cast<unsigned long long>(context.host_config.package->pin.binary_bytes));
  std::printf("iterations: %d\n", iterations);
  std::printf("verify only:      median %.2f ms  p95 %.2f ms\n", verify.p50_ms, verify.p95_ms);
  std::printf("probe (baseline): median %.2f ms  p95 %.2f ms\n", probe.p50_ms, probe.p95_ms);
  std::printf("whole operation:  median %.2f ms  p95 %.2f ms  (%.2fx the probe)\n", whole.p50_ms,
              whole.p95_ms, whole.p50_ms / probe.p50_ms);
  provider.stop();
  serving.join();
  return 0;
}
