// The AI back end of the managed-service benches: the vendor hooks over the
// mail-center fake's account service on loopback, signed in as one user,
// and a coroutine awaited from the bench's own thread.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include "bench/support/ai_bench_ports.h"
#include "mail-ai/hooks.h"
#include "platform/async_runtime.h"
#include "tests/support/servers/mail_center_fake.h"

namespace kiv::ai::bench {

inline constexpr const char* kRigUserId = "u-1";
inline constexpr const char* kRigEmail = "ann@example.test";

// Waits for `task` on the runtime's workers.
template <class T>
T await_on(platform::AsyncRuntime& runtime, platform::Task<T> task) {
  auto done = std::make_shared<std::promise<T>>();
  auto future = done->get_future();
  auto deliver = [](platform::Task<T> t,
                    std::shared_ptr<std::promise<T>> p) -> platform::Task<void> {
    p->set_value(co_await std::move(t));
  };
  runtime.spawn(deliver(std::move(task), done));
  return future.get();
}

struct AccountRig {
  platform::AsyncRuntime runtime;
  std::optional<kiv::testing::MailCenterFake> fake;
  std::shared_ptr<VendorHooks> hooks;
  StoredSession session;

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
    VendorHooksOptions o;
    o.client = AccountClient{fake->origin(), *retrying, std::make_shared<SystemClock>(),
                             std::make_shared<FixedKey>()};
    o.single_attempt = *single;
    o.runtime = &runtime;
    o.allow_loopback_http = true;
    o.audio = std::move(audio);
    hooks = VendorHooks::create(std::move(o));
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
