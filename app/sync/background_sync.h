// Background synchronisation: a supervisor that keeps one task running per
// eligible IMAP account, and each task's loop of sync runs, IDLE waits on
// the inbox, pauses and back-off. The runs are those of `sync_account`, so
// their events and notifications are the command's; the loop adds nothing
// but a product-activity report while the main window has the focus.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/change_floor.h"
#include "app/dispatch/app_handle.h"
#include "app/sync/engine.h"
#include "mail-core/account_config.h"
#include "mail-core/mail_error.h"
#include "mail-imap/backend.h"
#include "platform/abortable_task.h"
#include "platform/async_runtime.h"

namespace kiv::app {
struct AppState;
}

namespace kiv::app::sync {

enum class SyncOnceOutcome { Stop, Retry, Synced };
enum class WaitFailure { Stop, Retry };
using WaitOutcome = std::expected<imap::IdleOutcome, WaitFailure>;

inline constexpr std::uint64_t kBackoffCapSecs = 300;
inline constexpr std::uint64_t kNoIdlePauseSecs = 60;
inline constexpr std::chrono::seconds kSupervisorPeriod{2};

// What the account loop acts through; it knows nothing else of the account.
class BackgroundSyncDriver {
 public:
  virtual ~BackgroundSyncDriver() = default;
  virtual platform::Task<SyncOnceOutcome> sync_once() = 0;
  virtual platform::Task<WaitOutcome> wait_for_change() = 0;
  virtual platform::Task<void> pause(std::uint64_t seconds, std::uint32_t nanoseconds) = 0;
  virtual void close_idle_session() = 0;
};

// Runs, waits and pauses until the driver answers Stop. Back-off pauses go
// 1, 2, 4, … 256, then 300 s; only a finished wait or a 60 s pause resets
// them. Changes reported in a row are spaced by `floor`.
platform::Task<void> run_account_loop(BackgroundSyncDriver& driver, ChangeFloor floor = {});

// Stop for the codes retrying cannot cure; every other failure retries.
// A missing pooled session ("session not established") is a concurrent
// logout of the shared pool, not a missing account: Retry.
SyncOnceOutcome classify_sync_failure(const SyncRunFailure& failure);
// Stop for authentication, invalid argument, not found and needs
// reauthentication; Retry for the rest.
WaitFailure classify_wait_failure(const mail::MailError& error);

// The folder to IDLE on: the first whose special use is inbox or whose
// path is "inbox" in any letter case.
std::optional<mail::FolderInfo> idle_folder(const std::vector<mail::FolderInfo>& folders);

// Enabled and passing the Gmail support gate.
bool wants_background_sync(const mail::AccountConfig& account);

// After a run that brought new inbox mail: the product-activity report,
// when the main window exists and has the focus (a failed query: no).
platform::Task<void> report_activity_if_focused(AppState& state, AppHandle& app,
                                                const SyncPassOutcome& outcome);

// The application's driver: runs on the shared session pool, IDLE on a
// private one made for this task alone.
class AccountSyncDriver final : public BackgroundSyncDriver {
 public:
  AccountSyncDriver(std::shared_ptr<AppState> state, AppHandle& app, mail::AccountConfig account,
                    std::shared_ptr<imap::ImapBackend> idle_pool);

  platform::Task<SyncOnceOutcome> sync_once() override;
  platform::Task<WaitOutcome> wait_for_change() override;
  platform::Task<void> pause(std::uint64_t seconds, std::uint32_t nanoseconds) override;
  void close_idle_session() override;

 private:
  std::shared_ptr<AppState> state_;
  AppHandle& app_;
  mail::AccountConfig account_;
  std::shared_ptr<imap::ImapBackend> idle_pool_;
};

struct AccountTaskEntry {
  bool uses_proxy = false;
  std::uint64_t proxy_revision = 0;  // meaningful only with `uses_proxy`
  mail::AccountConfig config;
  platform::AbortHandle handle;
  std::uint64_t accounts_revision = 0;
};

// A task entry stays while its account is wanted with an equal record, on
// the same route (the proxy generation, for accounts that use the proxy),
// and no account was added, changed, deleted or reauthenticated since.
bool task_entry_stays(const AccountTaskEntry& entry,
                      const std::map<std::string, mail::AccountConfig>& desired,
                      std::uint64_t accounts_revision, std::uint64_t proxy_revision);

// The supervisor and its task table. Every 2 s it reads the account table,
// aborts the tasks of accounts that left, changed or whose route changed,
// and starts the missing ones, each with a private pool that takes the
// shared pool's client options.
class BackgroundSync {
 public:
  BackgroundSync(platform::AsyncRuntime& runtime, std::shared_ptr<AppState> state, AppHandle& app);

  // One supervisor pass; a failed account read changes nothing.
  void pass();

  // For the end of the program, before the runtime shuts down: no further
  // pass, every task aborted and every private pool's connection shut, so
  // no IDLE wait holds up the shutdown, and the task table emptied (its
  // handles must not outlive the runtime). Further calls do nothing.
  void stop();

  // Account ids with a task entry, in order (tests).
  std::vector<std::string> task_ids() const;

 private:
  friend std::shared_ptr<BackgroundSync> start_background_sync(platform::AsyncRuntime&,
                                                               std::shared_ptr<AppState>,
                                                               AppHandle&);
  platform::AsyncRuntime& runtime_;
  std::shared_ptr<AppState> state_;
  AppHandle& app_;
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::map<std::string, AccountTaskEntry> tasks_;
  // Pools of retired tasks live on while their last wait ends.
  std::vector<std::weak_ptr<imap::ImapSessionPool>> pools_;
  platform::AbortHandle supervisor_;
};

// Runs passes every 2 s until stopped; the first at once.
platform::Task<void> background_sync_supervisor(std::shared_ptr<BackgroundSync> sync);

// Starts the supervisor on the runtime.
std::shared_ptr<BackgroundSync> start_background_sync(platform::AsyncRuntime& runtime,
                                                      std::shared_ptr<AppState> state,
                                                      AppHandle& app);

}  // namespace kiv::app::sync
