// The account commands in process, for what needs no mail server: poisoned
// locks, the account generation, and the answers of the input checks.
#include "app/commands/accounts.h"

#include <gtest/gtest.h>

#include "app/tests/accounts/task_runner.h"
#include "kiv-core-keyring/file_vault.h"
#include "mail-core/store/accounts.h"
#include "mail-core/store/schema.h"
#include "mail-core/store/settings.h"
#include "tests/support/empty_keyring.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::app {
namespace {

using namespace std::chrono_literals;
// Used by the SecretStore in SetUp and by the direct vault calls alike; a different name in one
// place would make the secret checks look at other entries.
constexpr std::string_view kService = "com.zembrik.mail";

// Port 1 on loopback is expected to have no listener, so a login attempt ends with
// HOST_UNREACHABLE and needs no mail server.
mail::AccountConfig ordinary(std::string id) {
  mail::AccountConfig a;
  a.id = std::move(id);
  a.email = "me@example.test";
  a.imapHost = "127.0.0.1";
  a.imapPort = 1;
  a.smtpHost = "127.0.0.1";
  a.smtpPort = 1;
  return a;
}

class AccountCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = kiv::testing::TempDir::create("kiv-account-commands");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    auto store = store::open_and_migrate_store(dir_->path().string());
    ASSERT_TRUE(store);
    // The account is stored before the store moves into the state, so each test starts with the
    // row "acc-1".
    ASSERT_TRUE(store::store_upsert_account(*store, ordinary("acc-1")));
    AccountServices services;
    auto blocking = std::make_shared<RuntimeBlockingExecutor>(runtime_);
    services.secrets = std::make_shared<keyring::SecretStore>(
        std::string(kService), *blocking,
        [root = vault_root()]()
            -> std::expected<std::unique_ptr<keyring::CredentialStore>, keyring::CredentialError> {
          return std::make_unique<keyring::CredentialVault>(
              root, std::make_unique<kiv::testing::EmptyKeyring>());
        });
    services.blocking = blocking;
    services.imap = std::make_shared<imap::ImapBackend>(imap::create_imap_session_pool(), runtime_);
    state_.emplace(std::move(*store), std::move(services));
  }
  // Stops the runtime while state_ still exists. The members go afterwards in reverse order,
  // state_ before runtime_ and the directory last.
  void TearDown() override { runtime_.shutdown(); }

  std::filesystem::path vault_root() const { return dir_->path() / "vault"; }
  // Opens another vault on the same directory, which lets a test set or read a secret without
  // going through the commands.
  keyring::CredentialVault vault() const {
    return keyring::CredentialVault(vault_root(), std::make_unique<kiv::testing::EmptyKeyring>());
  }

  Envelope run(platform::Task<Envelope> task) {
    testing::Running running(runtime_, std::move(task));
    auto answer = running.get(30s);
    EXPECT_TRUE(answer);
    return answer ? *answer : Envelope::none();
  }

  AppState& state() { return *state_; }

  std::optional<kiv::testing::TempDir> dir_;
  platform::AsyncRuntime runtime_{platform::AsyncRuntime::Options{.workers = 2}};
  std::optional<AppState> state_;
};

TEST_F(AccountCommands, PoisonedStoreLock) {
  // Gives the delete a secret to remove, so that finding none later proves the step ran.
  ASSERT_TRUE(vault().set(kService, "acc-1", "old"));
  state().store.poison();
  // One code with two texts: list and update report the busy store, while add, reauthenticate and
  // delete give the general failure text.
  const AppError busy("INTERNAL", "内部存储忙，请重试");
  const AppError generic("INTERNAL", "操作失败：请稍后重试。");
  EXPECT_EQ(run(commands::account_list(state())).error(), busy);
  EXPECT_EQ(commands::account_update(state(), ordinary("acc-1")).error(), busy);
  EXPECT_EQ(run(commands::account_add(state(), runtime_, ordinary("acc-2"), "pw")).error(),
            generic);
  EXPECT_EQ(run(commands::account_reauthenticate(state(), runtime_, "acc-1", "pw")).error(),
            generic);
  // The delete answers after its secret step already ran: no rollback.
  EXPECT_EQ(run(commands::account_delete(state(), runtime_, "acc-1")).error(), generic);
  EXPECT_EQ(*vault().get(kService, "acc-1"), std::nullopt);
  EXPECT_EQ(state().account_generation.load(), 0u);
}

TEST_F(AccountCommands, PoisonedTokenLockStopsTheDeleteBeforeTheRow) {
  // With the token cache poisoned the delete fails before it reaches the store, so the account's
  // row must still be there.
  state().access_token_cache.poison();
  EXPECT_EQ(run(commands::account_delete(state(), runtime_, "acc-1")).error(),
            AppError("INTERNAL", "操作失败：请稍后重试。"));
  auto guard = state().store.lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(store::store_list_accounts(**guard)->size(), 1u);
}

TEST_F(AccountCommands, DeleteDropsTheCachedTokensOfThatIdOnly) {
  {
    // The guard must be released before the delete runs, as the delete takes the same lock; the
    // block ends its life in time.
    auto tokens = state().access_token_cache.lock();
    ASSERT_TRUE(tokens);
    // "acc-1" is a prefix of "acc-10", so a delete that matched by prefix would drop too much. The
    // entries that must go are the id itself and the id after "google-agent:".
    for (const char* key : {"acc-1", "google-agent:acc-1", "acc-10", "google-agent:acc-10"}) {
      (**tokens)[key] = CachedAccessToken{"t", 1};
    }
  }
  EXPECT_TRUE(run(commands::account_delete(state(), runtime_, "acc-1")).ok());
  auto tokens = state().access_token_cache.lock();
  ASSERT_TRUE(tokens);
  std::vector<std::string> left;
  for (const auto& [key, token] : **tokens) left.push_back(key);
  EXPECT_EQ(left, (std::vector<std::string>{"acc-10", "google-agent:acc-10"}));
}

TEST_F(AccountCommands, GenerationRisesOnlyAfterSuccess) {
  EXPECT_TRUE(commands::account_update(state(), ordinary("acc-1")).ok());
  EXPECT_EQ(state().account_generation.load(), 1u);
  auto direct = ordinary("acc-1");
  // A route that this ordinary account may not have, so the update is refused and the generation
  // stays at 1.
  direct.smtpRoute = mail::SmtpRoute::gmailDirect;
  EXPECT_FALSE(commands::account_update(state(), direct).ok());
  // A refused login: nothing stored, no rise.
  EXPECT_EQ(run(commands::account_add(state(), runtime_, ordinary("acc-2"), "pw")).error().code,
            "HOST_UNREACHABLE");
  EXPECT_EQ(run(commands::account_reauthenticate(state(), runtime_, "nobody", "pw")).error().code,
            "NOT_FOUND");
  EXPECT_EQ(state().account_generation.load(), 1u);
  // Deleting an id that does not exist is a success and still raises the generation, from 1 to 2.
  EXPECT_TRUE(run(commands::account_delete(state(), runtime_, "nobody")).ok());
  EXPECT_EQ(state().account_generation.load(), 2u);
  // The failed add must not leave its password in the vault.
  EXPECT_EQ(*vault().get(kService, "acc-2"), std::nullopt);
}

TEST_F(AccountCommands, AccountReplyWritesTheRecordOrTheError) {
  auto written = write_envelope(write_account_reply(ordinary("a")));
  ASSERT_TRUE(written);
  // The start of the text is enough to fix the order of the first members and to show that an
  // empty name is still written.
  EXPECT_TRUE(written->starts_with(R"({"ok":true,"data":{"id":"a","displayName":"",)")) << *written;
  auto failed = write_envelope(write_account_reply(std::unexpected(AppError("X", "y"))));
  EXPECT_EQ(*failed, R"({"ok":false,"error":{"code":"X","message":"y"}})");
}

}  // namespace
}  // namespace kiv::app
