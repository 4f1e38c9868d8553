// The base of the mail-center tests: an application state over a fresh
// store with its secrets in a vault in a temporary directory, a mail-center
// runtime, an async runtime to run coroutines on, and a small loopback HTTP
// server whose answers the test scripts.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/center/center_request.h"
#include "app/center/runtime.h"
#include "app/tests/sync/run_task.h"
#include "kiv-core-keyring/file_vault.h"
#include "mail-core/store/schema.h"
#include "mail-core/store/settings.h"
#include "tests/support/empty_keyring.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::center::testing {

// Service name that the state's SecretStore files its tokens under. Tests that look into the vault
// directly must use the same constant, or they find nothing.
inline constexpr std::string_view kCenterTestService = "com.zembrik.mail.center-tests";

// A request from its JSON text; a test failure when it does not read.
inline CenterRequest request_from(std::string_view text) {
  auto request = read_center_request(json::Value::parse(text));
  EXPECT_TRUE(request) << text;
  // The refusal is recorded with EXPECT because a function that returns a value can't use ASSERT.
  // The empty request lets the caller go on without touching a failed result.
  return request ? *request : CenterRequest{};
}

// Members are destroyed in reverse order: center_, state_, runtime_ and last dir_, so the store
// and the runtime are gone before the directory object they worked in. Keep that order when adding
// members.
class CenterStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = kiv::testing::TempDir::create("kiv-center");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    auto store = store::open_and_migrate_store(dir_->path().string());
    ASSERT_TRUE(store);
    app::AccountServices services;
    // One executor over runtime_ serves both the secret store and the application state. The copy
    // kept in services.blocking makes state_ share its ownership.
    auto blocking = std::make_shared<app::RuntimeBlockingExecutor>(runtime_);
    // The factory captures the vault's path by value, so it can open the vault later without
    // reaching back into the fixture.
    services.secrets = std::make_shared<keyring::SecretStore>(
        std::string(kCenterTestService), *blocking,
        [root = vault_root()]()
            -> std::expected<std::unique_ptr<keyring::CredentialStore>, keyring::CredentialError> {
          return std::make_unique<keyring::CredentialVault>(
              root, std::make_unique<kiv::testing::EmptyKeyring>());
        });
    services.blocking = blocking;
    state_.emplace(std::move(*store), std::move(services));
  }
  // The runtime is stopped here, while state_ and center_ still exist. A derived fixture releases
  // its own servers first and then calls this.
  void TearDown() override { runtime_.shutdown(); }

  std::filesystem::path vault_root() const { return dir_->path() / "vault"; }
  // Opens a second vault object on the same directory, so a test can check what was stored without
  // asking the state's own secret store.
  keyring::CredentialVault vault() const {
    return keyring::CredentialVault(vault_root(), std::make_unique<kiv::testing::EmptyKeyring>());
  }

  template <class T>
  T run(platform::Task<T> task) {
    // Blocks the test's thread until the coroutine ends or 60 seconds have passed.
    auto result = app::sync::testing::run_task(runtime_, std::move(task), std::chrono::seconds(60));
    EXPECT_TRUE(result) << "the task did not finish";
    // After a timeout there is no T to hand back, so the whole test process ends instead of one
    // test failing.
    if (!result) std::abort();
    return std::move(*result);
  }

  void put_setting(std::string_view key, std::string_view value) {
    auto guard = state_->store.lock();
    ASSERT_TRUE(guard);
    ASSERT_TRUE(store::store_put_setting(**guard, key, value));
  }
  std::optional<std::string> setting(std::string_view key) {
    auto guard = state_->store.lock();
    EXPECT_TRUE(guard);
    auto read = store::store_get_setting(**guard, key);
    EXPECT_TRUE(read);
    // Both an absent key and a failed read give nullopt, but the failed read has also failed the
    // test above.
    return read ? *read : std::nullopt;
  }
  std::vector<std::pair<std::string, std::string>> settings() {
    auto guard = state_->store.lock();
    EXPECT_TRUE(guard);
    auto read = store::store_list_settings(**guard);
    EXPECT_TRUE(read);
    return read ? *read : std::vector<std::pair<std::string, std::string>>{};
  }

  app::AppState& state() { return *state_; }
  keyring::BlockingExecutor& blocking() { return *state_->blocking; }

  std::optional<kiv::testing::TempDir> dir_;
  platform::AsyncRuntime runtime_{platform::AsyncRuntime::Options{.workers = 2}};
  std::optional<app::AppState> state_;
  Runtime center_;
};

// One request as the loopback server saw it.
struct SeenRequest {
  std::string method;
  std::string path;
  std::string query;  // the raw target's query, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Names are compared without regard to case, as HTTP header names are. The first match wins, and
  // an absent header looks the same as an empty one. The casts are needed because tolower is
  // undefined for negative char values.
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return {};
  }
};

// cpp-httplib on 127.0.0.1 answering every method and path with `answer`.
class LoopbackHttp {
 public:
  using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit LoopbackHttp(Answer answer) : answer_(std::move(answer)) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      SeenRequest seen{req.method, req.path, {}, {}, req.body};
      // req.path comes without the query, so the query is cut from the raw target: "/a?x=1" gives
      // "x=1", still undecoded.
      if (auto q = req.target.find('?'); q != std::string::npos)
        seen.query = req.target.substr(q + 1);
      for (const auto& [n, v] : req.headers) seen.headers.emplace_back(n, v);
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(std::move(seen));
      }
      // Runs after the lock is released, so an answer may itself call seen(). The request is
      // already recorded by then.
      answer_(req, res);
    };
    // GET, POST and PATCH are the three methods a CenterRequest can carry.
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Patch(".*", handler);
    // Binding before the thread starts makes the port known as soon as the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits up to about five seconds (5000 steps of 1 ms) for the listening thread, so that a
    // short-lived object doesn't reach stop() before the server runs.
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~LoopbackHttp() {
    // stop() makes listen_after_bind return, which lets join() finish. Both must happen before the
    // members go, since the handler uses them through this.
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<SeenRequest> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  Answer answer_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<SeenRequest> seen_;
};

// Sets KIV_ACCOUNT_BASE_URL for the test's life (the mail-center origin of
// a test build follows it).
class ScopedCenterOrigin {
 public:
  explicit ScopedCenterOrigin(const std::string& origin) {
    // The old value is copied before setenv, which may invalidate the pointer that getenv gave.
    if (const char* old = std::getenv("KIV_ACCOUNT_BASE_URL")) old_ = old;
    ::setenv("KIV_ACCOUNT_BASE_URL", origin.c_str(), 1);
  }
  // A variable that was unset is removed again, not left empty. Nested scopes must end in reverse
  // order to restore the right value.
  ~ScopedCenterOrigin() {
    if (old_) {
      ::setenv("KIV_ACCOUNT_BASE_URL", old_->c_str(), 1);
    } else {
      ::unsetenv("KIV_ACCOUNT_BASE_URL");
    }
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace kiv::center::testing
