/*
 * Runs SecretStore's coroutines to their end and checks what a caller gets back and what is
 * written to stderr. Each operation is spawned on one pool of workers while the test thread blocks
 * on a future; the store work goes through PoolExecutor to a second pool. Behind the port stands a
 * real CredentialVault in a temporary directory, a stub that fails, an opener that throws, or the
 * port's default opener under an unusable data directory.
 */
#include "kiv-core-keyring/secret_store.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "kiv-core-keyring/file_vault.h"
#include "kiv-core-keyring/tests/fake_keyring.h"
#include "platform/tests/scoped_env.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::keyring {
namespace {

using Kind = SecretStoreError::Kind;

SecretStoreError storage(std::string detail) { return {Kind::Storage, std::move(detail)}; }
// Both an absent entry and a failed read are expected to give this same value, with no detail.
const SecretStoreError kNeedsReauth{Kind::NeedsReauth, {}};

template <typename T>
using Task = boost::asio::awaitable<T>;

template <typename T>
Task<void> deliver(Task<T> operation, std::promise<T>* done) {
  // done points to a local of await(), which stays in place because await() blocks until this
  // value is set.
  done->set_value(co_await std::move(operation));
}

// Blocking jobs on threads of their own, apart from the workers that run
// the coroutines, as in the program.
class PoolExecutor final : public BlockingExecutor {
 public:
  void post_blocking(std::move_only_function<void()> job) override {
    // post() does not run the job inside the call, so the worker that hands it over goes on
    // without waiting.
    boost::asio::post(pool_, std::move(job));
  }
  // Waits for the jobs already posted, so none is still running when the executor is gone.
  ~PoolExecutor() override { pool_.join(); }

 private:
  boost::asio::thread_pool pool_{2};
};

constexpr std::string_view kAutolaunch = "Cannot autolaunch D-Bus without X11 $DISPLAY";

// A store whose every operation fails, to see the port's own texts.
class BrokenStore final : public CredentialStore {
 public:
  std::expected<void, CredentialError> set(std::string_view, std::string_view,
                                           std::string_view) override {
    return std::unexpected(CredentialError{CredentialErrorKind::Failed, "disk full"});
  }
  std::expected<std::optional<std::string>, CredentialError> get(std::string_view,
                                                                 std::string_view) override {
    return std::unexpected(
        CredentialError{CredentialErrorKind::Unavailable, std::string(kAutolaunch)});
  }
  std::expected<void, CredentialError> remove(std::string_view, std::string_view) override {
    return std::unexpected(CredentialError{CredentialErrorKind::Failed, "disk full"});
  }
};

class SecretStoreTest : public ::testing::Test {
 protected:
  // Runs one operation on a worker and waits for its result.
  template <typename T>
  T await(Task<T> operation) {
    std::promise<T> done;
    auto result = done.get_future();
    auto delivery = deliver(std::move(operation), &done);
    boost::asio::co_spawn(workers_, std::move(delivery), boost::asio::detached);
    return result.get();
  }

  // A vault in the temporary directory with an empty stand-in keyring; it
  // notes the thread every store is opened on.
  CredentialStoreOpener vault_opener() {
    // Captures the fixture, so a port must not use this opener after the test object is gone. Each
    // call builds a new vault and a new empty keyring over the same directory; a value passes from
    // one operation to the next only through the files.
    return [this]() -> std::expected<std::unique_ptr<CredentialStore>, CredentialError> {
      {
        // Stores are opened on the blocking pool while the test thread reads the list, so both
        // take the lock.
        std::lock_guard lock(mutex_);
        opened_on_.push_back(std::this_thread::get_id());
      }
      return std::make_unique<CredentialVault>(
          temp_.path() / "kiv/credentials",
          std::make_unique<testing::FakeKeyring>(std::make_shared<testing::FakeKeyringState>()));
    };
  }

  kiv::testing::TempDir temp_ = *kiv::testing::TempDir::create();
  // Declared before workers_ and so destroyed after it: a coroutine on a worker cannot post to a
  // pool that is already gone.
  PoolExecutor blocking_;
  boost::asio::thread_pool workers_{2};
  std::mutex mutex_;
  std::vector<std::thread::id> opened_on_;
};

TEST_F(SecretStoreTest, SetGetAndRemoveGoThroughTheVault) {
  SecretStore port("com.kiv.mail", blocking_, vault_opener());
  // An absent entry is an error to the reader, NeedsReauth, while removing a name that was never
  // set succeeds.
  EXPECT_EQ(await(port.get("acct-1")), std::unexpected(kNeedsReauth));
  EXPECT_TRUE(await(port.remove("never-set")));

  ASSERT_TRUE(await(port.set("acct-1", "first")));
  EXPECT_EQ(await(port.get("acct-1")), "first");
  ASSERT_TRUE(await(port.set("acct-1", "second")));
  EXPECT_EQ(await(port.get("acct-1")), "second");

  // A name that merely ends in "acct-1" and the empty name are entries of their own; neither write
  // changes what "acct-1" gives.
  ASSERT_TRUE(await(port.set("google-agent:acct-1", "agent")));
  ASSERT_TRUE(await(port.set("", "empty name")));
  EXPECT_EQ(await(port.get("acct-1")), "second");
  EXPECT_EQ(await(port.get("google-agent:acct-1")), "agent");
  EXPECT_EQ(await(port.get("")), "empty name");

  // Entries live under the port's service.
  CredentialVault direct(temp_.path() / "kiv/credentials", nullptr);
  // This vault has a null keyring, so the value can come only from the files.
  auto stored = direct.get("com.kiv.mail", "acct-1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, "second");

  ASSERT_TRUE(await(port.remove("acct-1")));
  EXPECT_EQ(await(port.get("acct-1")), std::unexpected(kNeedsReauth));
  EXPECT_EQ(await(port.get("google-agent:acct-1")), "agent");
}

TEST_F(SecretStoreTest, StoreWorkRunsOnTheBlockingPoolNotOnAWorker) {
  SecretStore port("com.kiv.mail", blocking_, vault_opener());
  // The port is a parameter and not a capture: parameters are copied into the coroutine frame,
  // while captures stay in the lambda object.
  auto on_a_worker = [](const SecretStore* port) -> Task<std::thread::id> {
    // Read before the first co_await, because the coroutine may resume on the other worker.
    std::thread::id worker = std::this_thread::get_id();
    auto stored = co_await port->set("acct", "s");
    // EXPECT and not ASSERT, since ASSERT expands to a plain return, which a coroutine may not
    // contain.
    EXPECT_TRUE(stored);
    co_return worker;
  };
  std::thread::id worker = await(on_a_worker(&port));
  EXPECT_EQ(await(port.get("acct")), "s");
  std::lock_guard lock(mutex_);
  // One open for the set and one for the get. Only the first is compared with worker, which was
  // noted during the set.
  ASSERT_EQ(opened_on_.size(), 2u);
  EXPECT_NE(opened_on_[0], worker);
  EXPECT_NE(opened_on_[0], std::this_thread::get_id());
}

// The caller sees the port's fixed texts; the store's reason (a D-Bus text,
// a corrupt vault) is for the log only.
TEST_F(SecretStoreTest, FailuresAreThePortsTextsAndTheReasonGoesToTheLog) {
  SecretStore broken("com.kiv.mail", blocking_, [] {
    return std::expected<std::unique_ptr<CredentialStore>, CredentialError>(
        std::make_unique<BrokenStore>());
  });
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(await(broken.set("a", "s")), std::unexpected(storage("credential save failed")));
  // A failed read looks to the caller just like an absent entry, so only the log tells the two
  // apart.
  EXPECT_EQ(await(broken.get("a")), std::unexpected(kNeedsReauth));
  EXPECT_EQ(await(broken.remove("a")), std::unexpected(storage("credential removal failed")));
  // The whole text is compared: one line for each failure, in the order of the calls, and nothing
  // else.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[credentials] credential save failed: disk full\n"
            "[credentials] credential read failed: " +
                std::string(kAutolaunch) +
                "\n"
                "[credentials] credential removal failed: disk full\n");

  SecretStore throwing("com.kiv.mail", blocking_,
                       []() -> std::expected<std::unique_ptr<CredentialStore>, CredentialError> {
                         throw std::runtime_error("boom");
                       });
  // The opener throws on the blocking pool. The exception must come back as an Internal error,
  // even for a get, whose ordinary failures become NeedsReauth.
  auto ended = await(throwing.get("a"));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, Kind::Internal);
  EXPECT_TRUE(ended.error().detail.starts_with("join: ")) << ended.error().detail;
}

TEST_F(SecretStoreTest, ACorruptVaultFailsEveryOperationAndTheLogSaysWhy) {
  SecretStore port("com.kiv.mail", blocking_, vault_opener());
  ASSERT_TRUE(await(port.set("acct", "secret")));
  // The temporary stream closes at the end of this statement, so the cut-off text is in the file
  // before the next operation opens it.
  std::ofstream(temp_.path() / "kiv/credentials/credentials.enc", std::ios::trunc) << "{\"entr";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(await(port.get("acct")), std::unexpected(kNeedsReauth));
  // A set does not start a new vault over a corrupt one: the remove after it still finds the vault
  // corrupt.
  EXPECT_EQ(await(port.set("acct", "new")), std::unexpected(storage("credential save failed")));
  EXPECT_EQ(await(port.remove("acct")), std::unexpected(storage("credential removal failed")));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[credentials] credential read failed: credential vault corrupt\n"
            "[credentials] credential save failed: credential vault corrupt\n"
            "[credentials] credential removal failed: credential vault corrupt\n");
}

TEST_F(SecretStoreTest, AnUnusableDataDirectoryMakesEveryOperationAStorageError) {
  kiv::testing::ScopedEnv data("XDG_DATA_HOME", "relative/data");
  // With no opener given, the port uses its default one, which takes the directory from
  // XDG_DATA_HOME.
  SecretStore port("com.kiv.mail", blocking_);
  // Here a get is a Storage error too, unlike a read that fails in a store that could be opened.
  const auto unavailable = std::unexpected(
      storage("credential storage unavailable; sign in again if legacy migration is required"));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(await(port.set("a", "s")), unavailable);
  EXPECT_EQ(await(port.get("a")), unavailable);
  EXPECT_EQ(await(port.remove("a")), unavailable);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Searched for as a part of the log, so the test does not fix how often the line is written.
  EXPECT_NE(log.find("[credentials] credential storage unavailable; sign in again if legacy "
                     "migration is required: credential root must be absolute\n"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace kiv::keyring
