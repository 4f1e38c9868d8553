// The Google AI lock: one holder at a time, waiters served in arrival
// order without holding a thread, and the account deletion waiting for it.
#include "app/accounts/google_ai.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include "app/app_state.h"
#include "app/commands/accounts.h"
#include "app/tests/accounts/task_runner.h"
#include "kiv-core-keyring/file_vault.h"
#include "mail-core/store/accounts.h"
#include "mail-core/store/schema.h"
#include "tests/support/empty_keyring.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::app {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `done` holds.
template <class F>
bool eventually(F done) {
  // 500 rounds of 10 ms give about 5 seconds, plus the time `done` itself takes; the last check
  // covers a change during the final sleep.
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Takes the lock, reports it through `held` and keeps it until `release` is ready. The guard lives
// in the coroutine frame, so the lock is freed when the coroutine ends.
platform::Task<void> hold_until(AsyncFifoLock& lock, platform::AsyncRuntime& rt,
                                std::promise<void>* held, std::shared_future<void> release) {
  auto acquiring = lock.acquire();
  AsyncFifoLock::Guard guard = co_await std::move(acquiring);
  held->set_value();
  // The wait blocks a thread, so it goes to the blocking pool and leaves the runtime's workers
  // free. The closure keeps its own copy of the shared future.
  std::move_only_function<void()> wait([release] { release.wait(); });
  co_await rt.blocking(std::move(wait));
}

// Records its turn while it holds the lock, so `order` shows the sequence in which the waiters
// were served.
platform::Task<void> take_turn(AsyncFifoLock& lock, int turn, std::mutex* m,
                               std::vector<int>* order, std::latch* finished) {
  auto acquiring = lock.acquire();
  AsyncFifoLock::Guard guard = co_await std::move(acquiring);
  {
    std::lock_guard l(*m);
    order->push_back(turn);
  }
  finished->count_down();
}

TEST(GoogleAiLock, WaitersAreServedInArrivalOrder) {
  platform::AsyncRuntime rt(platform::AsyncRuntime::Options{.workers = 2});
  AsyncFifoLock lock;
  std::promise<void> held;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  rt.spawn(hold_until(lock, rt, &held, released));
  // Without this wait the first waiter could get the lock before the holder does.
  held.get_future().wait();

  constexpr int kWaiters = 8;
  std::mutex m;
  std::vector<int> order;
  std::latch finished(kWaiters);
  for (int i = 0; i < kWaiters; ++i) {
    // With two workers, spawn order alone does not fix arrival order, so each waiter must be
    // counted in line before the next is spawned.
    rt.spawn(take_turn(lock, i, &m, &order, &finished));
    // The next one starts only once this one waits in line.
    ASSERT_TRUE(eventually([&] { return lock.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  // Eight suspended waiters on two workers: waiting holds no thread.
  EXPECT_TRUE(order.empty());
  release.set_value();
  finished.wait();
  std::vector<int> expected(kWaiters);
  for (int i = 0; i < kWaiters; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  // The last waiter counts down before its guard is gone, so it may still hold the lock here, but
  // it no longer counts as waiting.
  EXPECT_EQ(lock.waiting(), 0u);
  // The coroutines use pointers to locals declared after `rt`, which are destroyed before it, so
  // the runtime is shut down while they still exist.
  rt.shutdown();
}

TEST(GoogleAiLock, AHeldLockDelaysAccountDeletionPastItsFirstStep) {
  auto dir = kiv::testing::TempDir::create("kiv-google-ai");
  ASSERT_TRUE(dir);
  platform::AsyncRuntime rt(platform::AsyncRuntime::Options{.workers = 2});
  auto store = store::open_and_migrate_store(dir->path().string());
  ASSERT_TRUE(store);
  mail::AccountConfig account;
  account.id = "acc-1";
  account.email = "me@example.test";
  account.imapHost = "imap.example.test";
  account.smtpHost = "smtp.example.test";
  ASSERT_TRUE(store::store_upsert_account(*store, account));

  AccountServices services;
  auto blocking = std::make_shared<RuntimeBlockingExecutor>(rt);
  const auto vault_root = dir->path() / "vault";
  // The vault lives in the test's temporary directory and is opened through this factory, with the
  // test keyring behind it.
  services.secrets = std::make_shared<keyring::SecretStore>(
      "com.zembrik.mail", *blocking,
      [vault_root]()
          -> std::expected<std::unique_ptr<keyring::CredentialStore>, keyring::CredentialError> {
        return std::make_unique<keyring::CredentialVault>(
            vault_root, std::make_unique<kiv::testing::EmptyKeyring>());
      });
  services.blocking = blocking;
  services.imap = std::make_shared<imap::ImapBackend>(imap::create_imap_session_pool(), rt);
  AppState state(std::move(*store), std::move(services));

  std::promise<void> held;
  std::promise<void> release;
  // This is the lock the deletion itself uses, reached through google_ai_lock(), not a local one
  // as in the test above.
  rt.spawn(hold_until(google_ai_lock(), rt, &held, release.get_future().share()));
  held.get_future().wait();

  // Step 1 answers without the lock.
  testing::Running empty(rt, commands::account_delete(state, rt, ""));
  // The empty id is refused while the lock is still held, so that check comes before the wait for
  // the lock.
  auto refused = empty.get(10s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error(), AppError("INVALID_ARGUMENT", "id 不能为空"));

  testing::Running deleting(rt, commands::account_delete(state, rt, "acc-1"));
  // Not finishing within 300 ms could just mean slow work, so the checks that follow also show
  // that the account is still listed and the generation still 0.
  EXPECT_FALSE(deleting.finished_within(300ms));
  {
    auto guard = state.store.lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ(store::store_list_accounts(**guard)->size(), 1u);
  }
  EXPECT_EQ(state.account_generation.load(), 0u);
  // Lets the holder's coroutine end and free the lock, after which the deletion can go on.
  release.set_value();
  auto answer = deleting.get();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok()) << answer->error().display();
  {
    auto guard = state.store.lock();
    ASSERT_TRUE(guard);
    EXPECT_TRUE(store::store_list_accounts(**guard)->empty());
  }
  // One completed deletion raises the generation by one; the refused call with the empty id did
  // not count.
  EXPECT_EQ(state.account_generation.load(), 1u);
  rt.shutdown();
}

}  // namespace
}  // namespace kiv::app
