// An application state on a real store file and credential vault whose
// IMAP client trusts a test CA, plus an application handle that records
// every event: what the sync suites run the engine on.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "app/dispatch/app_handle.h"
#include "app/secrets.h"
#include "kiv-core-keyring/file_vault.h"
#include "mail-core/store/accounts.h"
#include "mail-core/store/schema.h"
#include "mail-imap/session_pool.h"
#include "platform/async_runtime.h"
#include "platform/tls_stream.h"
#include "tests/support/empty_keyring.h"
#include "tests/support/servers/dovecot_server.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::app::sync::testing {

inline constexpr std::string_view kService = "com.zembrik.mail";

class RecordingHandle final : public AppHandle {
 public:
  void emit(std::string_view event, const json::Value& payload) override {
    std::lock_guard held(mutex_);
    events_.emplace_back(std::string(event), payload);
  }
  std::expected<void, std::string> open_url(const std::string&) override { return {}; }

  std::vector<std::pair<std::string, json::Value>> take() {
    std::lock_guard held(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, json::Value>> events_;
};

// A password account on a loopback IMAP server (implicit TLS) and SMTP port.
inline mail::AccountConfig loopback_account(std::string id, std::string user,
                                            std::uint16_t imap_port, std::uint16_t smtp_port = 1) {
  mail::AccountConfig a;
  a.id = std::move(id);
  a.displayName = "Test";
  a.email = std::move(user);
  a.imapHost = "127.0.0.1";
  a.imapPort = imap_port;
  a.imapTls = mail::TlsMode::ssl;
  a.smtpHost = "127.0.0.1";
  a.smtpPort = smtp_port;
  return a;
}

// A suite's own Dovecot, started once for all its tests, with a mailbox for
// each of `names` ("<name>@example.test", password "<name>-secret") so that
// each test can take a user no other test touches.
inline void start_suite_dovecot(std::initializer_list<std::string_view> names,
                                kiv::testing::DovecotServer*& into) {
  kiv::testing::DovecotOptions options;
  options.users.clear();
  for (std::string_view name : names)
    options.users.push_back({fmt::format("{}@example.test", name), fmt::format("{}-secret", name)});
  auto server = kiv::testing::DovecotServer::start(options);
  ASSERT_TRUE(server) << server.error();
  into = new kiv::testing::DovecotServer(std::move(*server));
}

class SyncHarness {
 public:
  // `adjust` changes the IMAP client's options (shorter command bounds).
  explicit SyncHarness(const std::filesystem::path& ca_file,
                       const std::function<void(imap::ImapClientOptions&)>& adjust = {})
      : runtime_(platform::AsyncRuntime::Options{.workers = 2}) {
    auto dir = kiv::testing::TempDir::create("kiv-sync");
    EXPECT_TRUE(dir) << dir.error();
    dir_.emplace(std::move(*dir));
    auto store = store::open_and_migrate_store(dir_->path().string());
    EXPECT_TRUE(store);
    AccountServices services;
    auto blocking = std::make_shared<RuntimeBlockingExecutor>(runtime_);
    vault_root_ = dir_->path() / "vault";
    const auto root = vault_root_;
    services.secrets = std::make_shared<keyring::SecretStore>(
        std::string(kService), *blocking,
        [root]()
            -> std::expected<std::unique_ptr<keyring::CredentialStore>, keyring::CredentialError> {
          return std::make_unique<keyring::CredentialVault>(
              root, std::make_unique<kiv::testing::EmptyKeyring>());
        });
    services.blocking = blocking;
    imap::ImapClientOptions options;
    options.tls = *platform::TlsConfig::with_trust_anchors(ca_file);
    if (adjust) adjust(options);
    services.imap = std::make_shared<imap::ImapBackend>(
        imap::create_imap_session_pool(std::move(options)), runtime_);
    state_.emplace(std::move(*store), std::move(services));
  }
  ~SyncHarness() {
    state_.reset();
    runtime_.shutdown();
  }

  platform::AsyncRuntime& runtime() { return runtime_; }
  AppState& state() { return *state_; }
  RecordingHandle& app() { return app_; }
  std::filesystem::path dir() const { return dir_->path(); }

  void add_account(const mail::AccountConfig& account, std::string_view secret) {
    auto guard = state_->store.lock();
    ASSERT_TRUE(guard);
    ASSERT_TRUE(store::store_upsert_account(**guard, account));
    put_secret(account.id, secret);
  }
  void put_secret(std::string_view id, std::string_view secret) {
    keyring::CredentialVault vault(vault_root_, std::make_unique<kiv::testing::EmptyKeyring>());
    ASSERT_TRUE(vault.set(kService, id, secret));
  }

  // Runs one statement on the main connection and gives column 0 of the
  // first row as text ("<none>" without a row, "<null>" for NULL).
  std::string text(std::string_view sql) {
    auto guard = state_->store.lock();
    auto stmt = store::prepare(**guard, sql);
    if (!stmt) return "<error " + stmt.error().detail + ">";
    auto row = store::first_row(*stmt, [](store::Statement& r) {
      return r.is_null(0) ? std::string("<null>") : r.text(0);
    });
    if (!row) return "<error " + row.error().detail + ">";
    return row->value_or("<none>");
  }
  std::int64_t number(std::string_view sql) {
    auto guard = state_->store.lock();
    auto stmt = store::prepare(**guard, sql);
    if (!stmt) return -1;
    auto row = store::first_row(*stmt, [](store::Statement& r) { return r.integer(0); });
    return row && *row ? **row : -1;
  }
  void exec(std::string_view sql) {
    auto guard = state_->store.lock();
    auto done = store::execute_batch(**guard, sql);
    ASSERT_TRUE(done) << done.error().detail << "\n" << sql;
  }

 private:
  platform::AsyncRuntime runtime_;
  std::optional<kiv::testing::TempDir> dir_;
  std::filesystem::path vault_root_;
  RecordingHandle app_;
  std::optional<AppState> state_;
};

}  // namespace kiv::app::sync::testing
