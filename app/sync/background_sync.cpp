/*
 * Keeps one coroutine task running per wanted account. Each supervisor pass compares the stored
 * accounts with the task table, aborts the entries that no longer match and starts those missing;
 * a task owns its driver and loops through sync, wait and pause until an error is classified as
 * Stop. A loop that has stopped leaves its entry in the table, so the account is not started again
 * until its record, its route or the account revision changes. The table, the pool list and the
 * stop flag are shared under one mutex.
 */
#include "app/sync/background_sync.h"

// g++ 12 at -O2 reports the Asio awaitable frames of these coroutines as
// freed by a mismatched operator delete; the frame's new and delete are
// Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <utility>

#include "app/accounts/gmail.h"
#include "app/app_state.h"
#include "app/build_info.h"
#include "app/secrets.h"
#include "app/sync/search_bound_refresh.h"
#include "base/text.h"
#include "mail-core/network_proxy.h"
#include "mail-core/store/accounts.h"
#include "mail-core/store/folders.h"

namespace kiv::app::sync {
namespace {

// The cap also keeps the doubling far from overflow, however long the failures last.
std::uint64_t next_backoff(std::uint64_t secs) { return std::min(secs * 2, kBackoffCapSecs); }

bool stop_code(std::string_view code) {
  return code == "NOT_FOUND" || code == "CANCELLED" || code == "AUTH_FAILED" ||
         code == "NEEDS_REAUTH" || code == "INVALID_ARGUMENT" || code == "GMAIL_NOT_SUPPORTED";
}

// The shell answers the focus query from its own thread; the coroutine
// resumes on its executor.
platform::Task<WindowFocus> main_window_focus(AppHandle& app) {
  auto resume_on = co_await boost::asio::this_coro::executor;
  // Named before it is awaited (see AsyncRuntime::blocking).
  auto initiation = [&app, resume_on](auto handler) {
    app.ask_main_window_focus(
        [resume_on, handler = std::move(handler)](WindowFocus answer) mutable {
          // The handler can be moved but not copied, so both lambdas are mutable and pass it
          // along. Calling it here directly would resume the coroutine on the thread that
          // answered.
          boost::asio::post(resume_on, [handler = std::move(handler), answer]() mutable {
            std::move(handler)(answer);
          });
        });
  };
  auto query =
      boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(WindowFocus)>(
          std::move(initiation), boost::asio::use_awaitable);
  WindowFocus focus = co_await std::move(query);
  co_return focus;
}

// Taking the driver by value keeps it in this coroutine's frame, so the reference the loop works
// through stays valid until the loop ends or the task is destroyed.
platform::Task<void> run_account_task(std::unique_ptr<BackgroundSyncDriver> driver,
                                      ChangeFloor floor) {
  co_await run_account_loop(*driver, floor);
}

// The pause is given in whole seconds and nanoseconds.
platform::Task<void> pause_for(BackgroundSyncDriver& driver, std::chrono::milliseconds length) {
  // For example, 1500 ms becomes 1 second and 500000000 nanoseconds.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(length);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(length - seconds);
  co_await driver.pause(static_cast<std::uint64_t>(seconds.count()),
                        static_cast<std::uint32_t>(nanoseconds.count()));
}

}  // namespace

platform::Task<void> run_account_loop(BackgroundSyncDriver& driver, ChangeFloor floor) {
  std::uint64_t backoff_secs = 1;
  bool idle_enabled = true;
  // Zero until a change has been run for: the next change runs at once.
  std::chrono::milliseconds change_pause{0};
  while (true) {
    const SyncOnceOutcome synced = co_await driver.sync_once();
    if (synced == SyncOnceOutcome::Stop) co_return;
    if (synced == SyncOnceOutcome::Retry) {
      // The idle session is dropped before the pause, so the wait after the next good run sets up
      // a session afresh instead of using one that may have failed too.
      driver.close_idle_session();
      co_await driver.pause(backoff_secs, 0);
      backoff_secs = next_backoff(backoff_secs);
      continue;
    }
    // Once the server has said it lacks IDLE, the loop is plain polling: a run, then a fixed
    // pause. The flag lives as long as the task, so only a new task tries IDLE again.
    if (!idle_enabled) {
      co_await driver.pause(kNoIdlePauseSecs, 0);
      backoff_secs = 1;
      continue;
    }
    const WaitOutcome waited = co_await driver.wait_for_change();
    if (!waited) {
      if (waited.error() == WaitFailure::Stop) co_return;
      driver.close_idle_session();
      co_await driver.pause(backoff_secs, 0);
      // A good sync does not reset the back-off, so an account that syncs well but fails every
      // wait is still retried ever more slowly.
      backoff_secs = next_backoff(backoff_secs);
      continue;
    }
    // There is no jump back here: after the pause, control goes on to the resets below and then to
    // the next run, which takes the polling branch from then on.
    if (*waited == imap::IdleOutcome::Unsupported) {
      idle_enabled = false;
      driver.close_idle_session();
      co_await driver.pause(kNoIdlePauseSecs, 0);
    }
    if (*waited == imap::IdleOutcome::MailboxChanged) {
      // The pause comes before the run that fetches the change, so changes arriving meanwhile are
      // covered by that one run. With a first pause of 5 s and a cap of 60 s, changes in a row
      // wait 0, 5, 10, 20, 40, 60 and again 60 s. A first pause of zero turns the spacing off.
      if (change_pause.count() > 0) co_await pause_for(driver, change_pause);
      change_pause =
          change_pause.count() == 0 ? floor.first : std::min(change_pause * 2, floor.cap);
    } else {
      // A wait that ended without a change breaks the row, so the next change is run for at once.
      change_pause = std::chrono::milliseconds{0};
    }
    backoff_secs = 1;
  }
}

SyncOnceOutcome classify_sync_failure(const SyncRunFailure& failure) {
  const auto& cause = failure.cause;
  // This test must come before the one on the code, where NOT_FOUND means stop and would end the
  // task for good.
  if (cause && cause->kind == mail::MailErrorKind::NotFound &&
      cause->detail == imap::kSessionNotEstablished)
    return SyncOnceOutcome::Retry;
  return stop_code(failure.error.code) ? SyncOnceOutcome::Stop : SyncOnceOutcome::Retry;
}

WaitFailure classify_wait_failure(const mail::MailError& error) {
  using Kind = mail::MailErrorKind;
  switch (error.kind) {
    case Kind::Auth:
    case Kind::InvalidArgument:
    case Kind::NotFound:
    case Kind::NeedsReauth:
      return WaitFailure::Stop;
    // A kind not listed above is taken as passing, so a kind added later retries unless it is
    // named here.
    default:
      return WaitFailure::Retry;
  }
}

std::optional<mail::FolderInfo> idle_folder(const std::vector<mail::FolderInfo>& folders) {
  for (const auto& f : folders) {
    if (f.specialUse == mail::SpecialUse::inbox || text::ascii_lower(f.path) == "inbox") return f;
  }
  return std::nullopt;
}

bool wants_background_sync(const mail::AccountConfig& account) {
  return !account.disabled && ensure_gmail_supported(account).has_value();
}

platform::Task<void> report_activity_if_focused(AppState& state, AppHandle& app,
                                                const SyncPassOutcome& outcome) {
  // Runs without new mail end here and never trouble the shell with a focus query.
  if (outcome.announce_ids.empty()) co_return;
  const WindowFocus focus = co_await main_window_focus(app);
  if (focus != WindowFocus::Focused) co_return;
  state.ai_hooks->report_product_activity(ai::kActivityChannel, ai::kActivityPlatform, kAppVersion);
}

AccountSyncDriver::AccountSyncDriver(std::shared_ptr<AppState> state, AppHandle& app,
                                     mail::AccountConfig account,
                                     std::shared_ptr<imap::ImapBackend> idle_pool)
    : state_(std::move(state)),
      app_(app),
      account_(std::move(account)),
      idle_pool_(std::move(idle_pool)) {}

platform::Task<SyncOnceOutcome> AccountSyncDriver::sync_once() {
  auto running = run_account_sync_with_cause(account_.id, *state_, app_);
  auto run = co_await std::move(running);
  if (!run) co_return classify_sync_failure(run.error());
  // Off the pass: what it stored becomes searchable through the bound.
  co_await refresh_search_bound(*state_, state_->imap->runtime());
  co_await report_activity_if_focused(*state_, app_, *run);
  co_return SyncOnceOutcome::Synced;
}

platform::Task<WaitOutcome> AccountSyncDriver::wait_for_change() {
  auto secret = co_await state_->secrets->get(account_.id);
  // A secret store failure is first turned into a mail error, so it is judged by the same stop or
  // retry rules as a session error.
  if (!secret)
    co_return std::unexpected(classify_wait_failure(secret_store_mail_error(secret.error())));
  auto preparing = ensure_imap_session(std::move(*secret), *state_, *idle_pool_, account_);
  auto session = co_await std::move(preparing);
  if (!session) co_return std::unexpected(classify_wait_failure(session.error()));

  // The folder is copied out of this block so that the store lock is released before the wait
  // below. Held across it, the lock would block every other user of the store for as long as the
  // server stays quiet.
  std::optional<mail::FolderInfo> folder;
  {
    auto guard = state_->store.lock();
    if (!guard) co_return std::unexpected(WaitFailure::Retry);
    auto folders = store::store_list_folders(**guard, account_.id);
    if (!folders) co_return std::unexpected(classify_wait_failure(folders.error()));
    folder = idle_folder(*folders);
  }
  // With no inbox in the stored list the loop backs off and syncs again, and the list is read anew
  // before the next wait.
  if (!folder) co_return std::unexpected(WaitFailure::Retry);

  auto waiting =
      idle_pool_->imap_idle(account_.id, std::move(*folder), state_->background_idle_limits);
  auto waited = co_await std::move(waiting);
  if (!waited) co_return std::unexpected(classify_wait_failure(waited.error()));
  co_return *waited;
}

platform::Task<void> AccountSyncDriver::pause(std::uint64_t seconds, std::uint32_t nanoseconds) {
  co_await platform::AsyncRuntime::sleep_for(std::chrono::seconds(seconds) +
                                             std::chrono::nanoseconds(nanoseconds));
}

// Only the private pool is logged out, so the shared session that sync runs use is untouched. The
// next wait establishes a new one through ensure_imap_session.
void AccountSyncDriver::close_idle_session() { idle_pool_->logout(account_.id); }

bool task_entry_stays(const AccountTaskEntry& entry,
                      const std::map<std::string, mail::AccountConfig>& desired,
                      std::uint64_t accounts_revision, std::uint64_t proxy_revision) {
  auto wanted = desired.find(entry.config.id);
  if (wanted == desired.end() || !(wanted->second == entry.config)) return false;
  if (wanted->second.useProxy) {
    if (!entry.uses_proxy || entry.proxy_revision != proxy_revision) return false;
  } else if (entry.uses_proxy) {
    return false;
  }
  // The revision is one counter for all accounts: when it moves, no entry stays, and the next pass
  // restarts the tasks of unchanged accounts as well. This catches changes the record itself does
  // not show, such as a new sign-in.
  return entry.accounts_revision == accounts_revision;
}

BackgroundSync::BackgroundSync(platform::AsyncRuntime& runtime, std::shared_ptr<AppState> state,
                               AppHandle& app)
    : runtime_(runtime), state_(std::move(state)), app_(app) {}

void BackgroundSync::pass() {
  // Both revisions are read before the account list. If an account changes in between, the entry
  // carries the older number and the next pass replaces it; read afterwards, the new number could
  // be stored beside an old record and the change would be missed.
  const std::uint64_t accounts_revision = state_->account_generation.load();
  const std::uint64_t proxy_revision = mail::network_proxy_generation();
  std::vector<mail::AccountConfig> accounts;
  {
    auto guard = state_->store.lock();
    if (!guard) return;
    auto listed = store::store_list_accounts(**guard);
    if (!listed) return;
    accounts = std::move(*listed);
  }
  std::map<std::string, mail::AccountConfig> desired;
  for (auto& account : accounts) {
    if (!wants_background_sync(account)) continue;
    // The key is copied first, because the move in the next statement empties the account it comes
    // from.
    std::string id = account.id;
    desired.emplace(std::move(id), std::move(account));
  }

  std::lock_guard lock(mutex_);
  // Tested under the mutex, since stop may have run while the accounts were being read; without
  // this the pass would start tasks that nobody aborts.
  if (stopped_) return;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (task_entry_stays(it->second, desired, accounts_revision, proxy_revision)) {
      ++it;
      continue;
    }
    // An account that is still wanted but has changed loses its entry here and gets a new task in
    // the loop below, within the same pass.
    it->second.handle.abort();
    it = tasks_.erase(it);
  }
  // The tasks own their pools and this list only observes them; clearing out the dead ones keeps
  // it from growing with every restart.
  std::erase_if(pools_, [](const auto& pool) { return pool.expired(); });
  for (const auto& [id, record] : desired) {
    if (tasks_.contains(id)) continue;
    auto pool = imap::create_imap_session_pool(state_->imap->pool()->options());
    // Noted before the pool is moved into the backend, so that stop can reach its connection.
    pools_.push_back(pool);
    auto driver = std::make_unique<AccountSyncDriver>(
        state_, app_, record, std::make_shared<imap::ImapBackend>(std::move(pool), runtime_));
    const ChangeFloor floor = state_->background_change_floor;
    AccountTaskEntry entry;
    entry.uses_proxy = record.useProxy;
    entry.proxy_revision = proxy_revision;
    entry.config = record;
    // The task may begin before its entry is in the table. The mutex is held throughout, so stop
    // cannot slip in between and miss it.
    entry.handle = platform::spawn_abortable(runtime_, run_account_task(std::move(driver), floor));
    entry.accounts_revision = accounts_revision;
    tasks_.emplace(id, std::move(entry));
  }
}

void BackgroundSync::stop() {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  // A pass already waiting for the mutex sees this flag once it gets in, and returns without
  // touching the table.
  stopped_ = true;
  supervisor_.abort();
  for (auto& [id, entry] : tasks_) entry.handle.abort();
  // This includes pools of tasks retired by earlier passes whose last wait has not ended; those
  // already gone yield null and are skipped.
  for (const auto& weak : pools_) {
    if (auto pool = weak.lock()) pool->shut_down();
  }
  // The handles hold strands of the runtime; this object may outlive it.
  tasks_.clear();
  pools_.clear();
  supervisor_ = {};
}

std::vector<std::string> BackgroundSync::task_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, entry] : tasks_) ids.push_back(id);
  return ids;
}

// The shared pointer in the coroutine frame keeps the object alive while the supervisor runs. The
// period is counted from the end of a pass, so passes of one supervisor never overlap.
platform::Task<void> background_sync_supervisor(std::shared_ptr<BackgroundSync> sync) {
  while (true) {
    sync->pass();
    co_await platform::AsyncRuntime::sleep_for(kSupervisorPeriod);
  }
}

std::shared_ptr<BackgroundSync> start_background_sync(platform::AsyncRuntime& runtime,
                                                      std::shared_ptr<AppState> state,
                                                      AppHandle& app) {
  auto sync = std::make_shared<BackgroundSync>(runtime, std::move(state), app);
  auto supervisor = platform::spawn_abortable(runtime, background_sync_supervisor(sync));
  // The first pass may already be running on a runtime thread. The object has not been returned
  // yet, so no caller can call stop before the handle is in place.
  std::lock_guard lock(sync->mutex_);
  sync->supervisor_ = std::move(supervisor);
  return sync;
}

}  // namespace kiv::app::sync
