// The AI back end of the managed-service benches: the vendor hooks over the
// mail-center fake's account service on loopback, signed in as one user,
// and `await_on` for its coroutines.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "bench/support/ai_bench_ports.h"
#include "bench/support/await_task.h"
#include "mail-ai/backend/ai_backend.h"
#include "platform/async_runtime.h"
#include "tests/support/servers/mail_center_fake.h"

namespace kiv::ai::bench {

inline constexpr const char* kRigUserId = "u-1";
inline constexpr const char* kRigEmail = "ann@example.test";

using kiv::bench::await_on;

struct AccountRig {
  platform::AsyncRuntime runtime;
  std::optional<kiv::testing::MailCenterFake> fake;
  std::shared_ptr<AiBackend> hooks;
  StoredSession session;
  // The pauses before a repeat of the three-attempt transport: a figure
  // that holds one holds a transient failure and the pause.
  std::shared_ptr<std::atomic<int>> repeats = std::make_shared<std::atomic<int>>(0);

  // The fake started, its one user signed in (in memory), and the hooks
  // with the program's two transports (three attempts, and the single one)
  // allowed to reach loopback http. A failure ends the bench.
  explicit AccountRig(std::shared_ptr<platform::AudioInputLayer> audio = nullptr) {
    auto started = kiv::testing::MailCenterFake::start();
    if (!started) die(started.error());
    fake.emplace(std::move(*started));
    fake->account().add_user({kRigUserId, kRigEmail, json::Value::object()});
    platform::HttpClientOptions options;
    options.https_only = false;
    auto retrying = AiHttpTransport::create(runtime, {}, {}, options);
    auto single = AiHttpTransport::create(runtime, {}, {std::chrono::milliseconds(1), 1}, options);
    if (!retrying || !single) die("transport");
    (*retrying)->set_sleeper([repeats = repeats](std::chrono::steady_clock::duration d) {
      ++*repeats;
      return platform::AsyncRuntime::sleep_for(d);
    });
    AiBackendOptions o;
    o.client = AccountClient{fake->origin(), *retrying, std::make_shared<SystemClock>(),
                             std::make_shared<FixedKey>()};
    o.single_attempt = *single;
    o.runtime = &runtime;
    o.allow_loopback_http = true;
    o.audio = std::move(audio);
    hooks = AiBackend::create(std::move(o));
    auto [access, refresh] = fake->account().issue_tokens(kRigUserId);
    session = {access, refresh, "device-bench", kRigUserId, kRigEmail};
    hooks->state()->set_session(session);
  }

  [[noreturn]] static void die(const std::string& why) {
    std::fprintf(stderr, "account rig: %s\n", why.c_str());
    std::exit(1);
  }
};

}  // namespace kiv::ai::bench
