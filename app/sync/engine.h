// The sync engine: the session preparation every IMAP use of an account
// starts with, the sync pass that brings one account's store in line with
// its server, and the sync run behind `sync_account` and background sync,
// with its events.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/app_handle.h"
#include "app/error.h"
#include "app/sync/new_mail_notify.h"
#include "app/sync/notifications.h"
#include "mail-core/account_config.h"
#include "mail-core/mail_error.h"
#include "mail-core/store/wal_checkpointer.h"
#include "mail-imap/backend.h"
#include "platform/async_runtime.h"

namespace kiv::app {
struct AppState;
}

namespace kiv::app::sync {

inline constexpr std::string_view kSyncStateEvent = "sync://state";
inline constexpr std::string_view kSyncProgressEvent = "mail://sync-progress";
inline constexpr std::string_view kNewMailEvent = "mail://new";
inline constexpr std::string_view kEmptyAccountId = "account_id 不能为空";

struct SyncPassOutcome {
  std::vector<std::string> new_message_ids;  // folder after folder, in server order
  std::vector<std::string> announce_ids;     // inbox ids the cursor called new
  std::uint32_t folders_fetched = 0;
  std::uint32_t new_messages = 0;
};

struct SyncProgress {
  std::string accountId;
  std::string folderId;
  std::uint32_t fetched = 0;  // 1..total
  std::uint32_t total = 0;
};

// Called with the event name and the payload; its failures are its own.
using ProgressReporter = std::function<void(std::string_view event, const SyncProgress&)>;

enum class SyncStateValue { idle, syncing, offline, error };
json::Value sync_state_payload(std::string_view account_id, SyncStateValue state);
json::Value sync_progress_payload(const SyncProgress& progress);

// The Gmail gate, then nothing when `pool` holds a session on the account's
// current route, else a login on the blocking pool: with `secret` for
// password accounts, with an OAuth access token for OAuth accounts.
platform::Task<std::expected<void, mail::MailError>> ensure_imap_session(
    std::string secret, AppState& state, imap::ImapBackend& pool, mail::AccountConfig account);

// Where a pass spent its time (summed over folders), for measurements.
struct PassTimings {
  // Before the folders: the account, its secret and the session; then the
  // sent archive, the folder list and the queued flag changes.
  std::chrono::nanoseconds prepare{0};
  std::chrono::nanoseconds folders{0};
  // The flag refresh of stored messages: the folder's status and the
  // server's flags, then their store batches.
  std::chrono::nanoseconds flag_fetch{0};
  std::chrono::nanoseconds flag_store{0};
  // A range's parts are fetched and parsed while the part before is
  // stored: their own times, and how long the store waited for them.
  std::chrono::nanoseconds fetch{0};
  std::chrono::nanoseconds parse{0};
  std::chrono::nanoseconds part_wait{0};
  std::chrono::nanoseconds store{0};
  std::chrono::nanoseconds longest_store_hold{0};
  std::uint64_t fetched_bytes = 0;
  // The folders whose flag refresh the server's unchanged HIGHESTMODSEQ spared.
  std::vector<std::string> refresh_skipped;
  // Those refreshed only by what changed since the mark (CHANGEDSINCE).
  std::vector<std::string> refresh_narrowed;
  // Those whose stored messages all had their flags asked for.
  std::vector<std::string> refresh_full;
};

// Messages fetched in one UID FETCH are parsed on this many threads and
// stored in transactions of this many, one store-lock hold each.
struct PassTuning {
  unsigned parse_threads = 0;  // 0: the cores this process may use, less one
  std::size_t store_window = 256;
  // The bytes one fetch command asks for (by the server's sizes); a larger
  // message is fetched alone. A part is fetched and parsed while the one
  // before it is stored, so memory holds two parts at a time.
  std::uint64_t fetch_window_bytes = std::uint64_t{8} << 20;
  // The log's length (pages) at which a fetch of several parts has its
  // checkpointer copy it into the database.
  std::int64_t checkpoint_pages = store::WalCheckpointer::kDefaultPages;
  PassTimings* timings = nullptr;
  // For comparisons: refresh every folder's flags even when the server
  // proves nothing changed (the marks are still kept).
  bool always_refresh_flags = false;
};

// One pass over the account: sent archive, folders, queued flags, then for
// each synchronised folder its identity, flags, new messages and counters.
platform::Task<std::expected<SyncPassOutcome, mail::MailError>> sync_pass(std::string account_id,
                                                                          AppState& state,
                                                                          ProgressReporter progress,
                                                                          PassTuning tuning = {});

// Hands new inbox mail to the notifier; background, so it reports nothing.
using NewMailNotifier = std::function<platform::Task<void>(
    AppState&, AppHandle&, std::string account_id, std::vector<NotifyCandidate>)>;

// "sync://state" syncing, the pass, "sync://state" idle or error, then one
// "mail://new" per folder with new mail and the new inbox mail to the
// notifier. A failed pass logs its code and logs the account's pooled
// session out.
platform::Task<std::expected<SyncPassOutcome, AppError>> run_account_sync(
    std::string account_id, AppState& state, AppHandle& app,
    NewMailNotifier notify = notify_new_mail);

// A failed run: its error, and the pass's mail error it was mapped from
// (none when the account id was refused before any pass).
struct SyncRunFailure {
  AppError error;
  std::optional<mail::MailError> cause;
};

// The same run, for callers that tell failures apart by more than the code.
platform::Task<std::expected<SyncPassOutcome, SyncRunFailure>> run_account_sync_with_cause(
    std::string account_id, AppState& state, AppHandle& app,
    NewMailNotifier notify = notify_new_mail);

}  // namespace kiv::app::sync
