#include "app/sync/engine.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the larger coroutines
// here as freed by a mismatched operator delete; the frame's new and delete
// are Asio's own pair, so the report is false.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <map>
#include <span>
#include <thread>
#include <unordered_set>

#include "app/accounts/gmail.h"
#include "app/accounts/oauth.h"
#include "app/app_state.h"
#include "app/embed_index_state.h"
#include "app/sync/flag_refresh_watch.h"
#include "app/sync/flag_sync.h"
#include "app/sync/message_store.h"
#include "app/sync/notify_cursor.h"
#include "app/sync/sent_archive.h"
#include "base/text.h"
#include "mail-core/store/accounts.h"
#include "mail-core/store/folder_reset.h"
#include "mail-core/store/folders.h"
#include "mail-core/store/messages.h"
#include "mail-core/store/wal_checkpointer.h"
#include "mail-imap/folder_commands.h"

namespace kiv::app::sync {
namespace {

using mail::MailError;
template <class T>
using MailResult = std::expected<T, MailError>;

constexpr std::size_t kFlagRefreshBatch = 128;
constexpr std::uint32_t kFirstFetchWindow = 50;
constexpr std::size_t kCandidatePreviewChars = 200;

MailError storage_lock_poisoned() { return MailError::internal("storage lock"); }

// Adds the time since the last lap to one phase of the pass's timings, when
// they are asked for.
struct PhaseClock {
  PassTimings* timings = nullptr;
  std::chrono::steady_clock::time_point from = std::chrono::steady_clock::now();
  void lap(std::chrono::nanoseconds PassTimings::*phase) {
    const auto now = std::chrono::steady_clock::now();
    if (timings) timings->*phase += now - from;
    from = now;
  }
};

std::string_view sync_state_name(SyncStateValue state) {
  switch (state) {
    case SyncStateValue::idle:
      return "idle";
    case SyncStateValue::syncing:
      return "syncing";
    case SyncStateValue::offline:
      return "offline";
    case SyncStateValue::error:
      return "error";
  }
  return "error";
}

// The folder's role as recorded: the server's special-use attribute, else
// what the name suggests.
struct ListedFolder {
  mail::FolderInfo info;
  bool synchronised = false;
  bool inbox = false;
};

std::vector<ListedFolder> classify_folders(std::vector<mail::FolderInfo> listed) {
  std::vector<ListedFolder> out;
  bool any_inbox = false;
  for (auto& folder : listed) {
    if (!folder.specialUse) folder.specialUse = imap::guess_special_use_from_name(folder.name);
    any_inbox = any_inbox || folder.specialUse == mail::SpecialUse::inbox;
    out.push_back({std::move(folder)});
  }
  for (auto& f : out) {
    if (!f.info.subscribed) continue;
    const auto& role = f.info.specialUse;
    if (role == mail::SpecialUse::inbox) {
      f.synchronised = f.inbox = true;
    } else if (role == mail::SpecialUse::sent || role == mail::SpecialUse::drafts ||
               role == mail::SpecialUse::trash) {
      f.synchronised = true;
    } else if (!role && !any_inbox && text::ascii_lower(f.info.path) == "inbox") {
      f.synchronised = f.inbox = true;
    }
  }
  return out;
}

MailResult<void> record_folders(const store::MailStore& store, std::string_view account_id,
                                const std::vector<ListedFolder>& folders) {
  auto local = store::store_list_folders(store, account_id);
  if (!local) return std::unexpected(std::move(local.error()));
  std::map<std::string, std::uint32_t, std::less<>> validity_by_path;
  for (const auto& f : *local) validity_by_path[f.path] = f.uidValidity;
  for (const auto& listed : folders) {
    const auto& f = listed.info;
    auto stmt = store::prepare(
        store,
        "INSERT INTO folders (id, account_id, name, path, special_use, uid_validity, "
        "last_seen_uid, subscribed) VALUES (?1,?2,?3,?4,?5,?6,0,?7) ON CONFLICT(account_id, "
        "path) DO UPDATE SET name=excluded.name, special_use=excluded.special_use, "
        "uid_validity=excluded.uid_validity, subscribed=excluded.subscribed");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto known = validity_by_path.find(f.path);
    stmt->bind_text(1, f.id)
        .bind_text(2, account_id)
        .bind_text(3, f.name)
        .bind_text(4, f.path)
        .bind_int(6, known == validity_by_path.end() ? 0 : known->second)
        .bind_int(7, f.subscribed ? 1 : 0);
    if (f.specialUse)
      stmt->bind_text(5, mail::special_use_name(*f.specialUse));
    else
      stmt->bind_null(5);
    if (auto ok = stmt->run(); !ok) return ok;
  }
  return {};
}

MailResult<std::vector<std::uint32_t>> stored_uids(const store::MailStore& store,
                                                   std::string_view folder_id) {
  auto stmt = store::prepare(store, "SELECT uid FROM messages WHERE folder_id=?1 ORDER BY uid");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, folder_id);
  return store::collect_rows(*stmt, [](store::Statement& r) { return r.u32(0); });
}

// The cores this process may run on, less the one the store's writes take
// while a part is parsed beside them.
unsigned default_parse_threads() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  int cpus = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                 ? CPU_COUNT(&allowed)
                 : static_cast<int>(std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::max(1, cpus - 1));
}

// Parsing and the full-text values are pure and dominate a large fetch:
// spread over threads, the order of the messages kept.
std::vector<PreparedMessage> prepare_all(std::string account_id, std::string folder_id,
                                         std::vector<imap::FetchedMessage> fetched,
                                         unsigned threads) {
  std::vector<PreparedMessage> out(fetched.size());
  if (threads == 0) threads = default_parse_threads();
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, fetched.size()));
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < fetched.size(); i = next++)
      out[i] = prepare_fetched_message(account_id, folder_id, std::move(fetched[i]));
  };
  {
    std::vector<std::jthread> helpers;
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
  }
  return out;
}

// The range of UIDs to fetch: none, the newest 50 on a first fetch, or
// everything above the last seen UID.
std::optional<std::pair<std::uint32_t, std::uint32_t>> fetch_range(std::uint32_t last_seen,
                                                                   std::uint32_t highest) {
  if (highest == 0) return std::nullopt;
  if (last_seen == 0)
    return std::pair{highest > kFirstFetchWindow ? highest - kFirstFetchWindow + 1 : 1u, highest};
  if (last_seen >= highest) return std::nullopt;
  return std::pair{last_seen + 1, highest};
}

// One part fetched and parsed, ready to store.
struct PreparedPart {
  std::vector<PreparedMessage> messages;
  std::uint64_t bytes = 0;
  std::chrono::nanoseconds fetch{0};
  std::chrono::nanoseconds parse{0};
};
using PartResult = MailResult<PreparedPart>;

// One part's fetch and parse, started before the part ahead of it is
// stored, so that the server sends and the other cores parse while the
// store writes. The spawned coroutine owns what it uses (the backend by a
// shared handle, copies of the ids, the promise); the folder's sync always
// waits for its future before it returns, so no fetch of the pass outlives
// the pass.
platform::Task<void> fetch_and_parse(std::shared_ptr<imap::ImapBackend> imap,
                                     std::string account_id, mail::FolderInfo folder,
                                     imap::UidRange range, unsigned parse_threads,
                                     std::shared_ptr<std::promise<PartResult>> done) {
  using Clock = std::chrono::steady_clock;
  PreparedPart part;
  auto started = Clock::now();
  auto fetching = imap->fetch_messages(account_id, folder, range.first, range.second);
  auto fetched = co_await std::move(fetching);
  if (!fetched) {
    done->set_value(std::unexpected(std::move(fetched.error())));
    co_return;
  }
  part.fetch = Clock::now() - started;
  for (const auto& m : *fetched) part.bytes += m.raw.size();
  started = Clock::now();
  auto parse = [account_id = std::move(account_id), folder_id = std::move(folder.id),
                messages = std::move(*fetched), parse_threads]() mutable {
    return prepare_all(std::move(account_id), std::move(folder_id), std::move(messages),
                       parse_threads);
  };
  part.messages = co_await imap->runtime().blocking(std::move(parse));
  part.parse = Clock::now() - started;
  done->set_value(std::move(part));
}

std::future<PartResult> start_part(AppState& state, const std::string& account_id,
                                   const mail::FolderInfo& folder, imap::UidRange range,
                                   unsigned parse_threads) {
  auto done = std::make_shared<std::promise<PartResult>>();
  auto future = done->get_future();
  state.imap->runtime().spawn(
      fetch_and_parse(state.imap, account_id, folder, range, parse_threads, std::move(done)));
  return future;
}

// Waits on the blocking pool, never on a worker.
platform::Task<PartResult> finish_part(AppState& state, std::future<PartResult> pending) {
  auto wait = [pending = std::move(pending)]() mutable { return pending.get(); };
  co_return co_await state.imap->runtime().blocking(std::move(wait));
}

struct FolderResult {
  bool fetched = false;
  bool marked = false;  // the folder's flag refresh mark proves this pass's answer
  std::vector<std::string> new_ids;
  std::vector<std::string> announce_ids;
};

platform::Task<MailResult<FolderResult>> sync_folder(
    AppState& state, const mail::AccountConfig& account, const ListedFolder& listed,
    std::uint32_t last_seen, const ProgressReporter& progress, const PassTuning& tuning) {
  FolderResult result;
  PhaseClock phases{tuning.timings};
  mail::FolderInfo folder = listed.info;
  auto status = co_await state.imap->folder_status(account.id, folder);
  if (!status) co_return std::unexpected(std::move(status.error()));
  const std::uint32_t highest = status->highest_uid;
  folder.uidValidity = status->uid_validity;
  std::vector<std::uint32_t> uids;
  std::optional<FlagRefreshWatch> watch;
  {
    auto guard = state.store.lock();
    if (!guard) co_return std::unexpected(storage_lock_poisoned());
    auto reset = store::reset_folder_on_uidvalidity(**guard, folder.id, status->uid_validity);
    if (!reset) co_return std::unexpected(std::move(reset.error()));
    if (*reset) last_seen = 0;
    // An unchanged HIGHESTMODSEQ under the same UIDVALIDITY: no flag changed
    // and nothing was expunged on the server since the refresh that the mark
    // remembers, and no local write has touched the folder since (the mark
    // would be gone), so the refresh would write nothing.
    watch =
        FlagRefreshWatch::begin(**guard, folder.id, status->uid_validity, status->highest_modseq,
                                !*reset && !tuning.always_refresh_flags);
    if (!watch->skip_refresh()) {
      auto listed_uids = stored_uids(**guard, folder.id);
      if (!listed_uids) co_return std::unexpected(std::move(listed_uids.error()));
      uids = std::move(*listed_uids);
    }
  }
  if (watch->skip_refresh() && tuning.timings) tuning.timings->refresh_skipped.push_back(folder.id);
  // The server is asked once for the whole list (one SELECT, runs of UIDs);
  // the answer is stored in batches, each one transaction.
  if (!uids.empty()) {
    std::optional<std::vector<imap::UidFlags>> reported;
    if (watch->changed_since() != 0) {
      auto changed = co_await state.imap->refresh_changed_flags(account.id, folder, uids,
                                                                watch->changed_since());
      if (!changed) co_return std::unexpected(std::move(changed.error()));
      if (*changed) {
        // Only the changed UIDs and the vanished ones get what the full
        // refresh would write them; every other row already holds the
        // server's flags (the mark proves it).
        std::vector<std::uint32_t> touched = std::move((*changed)->vanished);
        for (const auto& f : (*changed)->changed) touched.push_back(f.uid);
        std::sort(touched.begin(), touched.end());
        touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
        uids = std::move(touched);
        reported = std::move((*changed)->changed);
        if (tuning.timings) tuning.timings->refresh_narrowed.push_back(folder.id);
      }
    }
    if (!reported) {
      auto full = co_await state.imap->refresh_flags(account.id, folder, uids);
      if (!full) co_return std::unexpected(std::move(full.error()));
      reported = std::move(*full);
      if (tuning.timings) tuning.timings->refresh_full.push_back(folder.id);
    }
    phases.lap(&PassTimings::flag_fetch);
    // By UID, the first report of a UID first, so each batch takes its part.
    std::stable_sort(
        reported->begin(), reported->end(),
        [](const imap::UidFlags& a, const imap::UidFlags& b) { return a.uid < b.uid; });
    auto from = reported->begin();
    for (std::size_t at = 0; at < uids.size(); at += kFlagRefreshBatch) {
      std::span<const std::uint32_t> batch(uids.data() + at,
                                           std::min(kFlagRefreshBatch, uids.size() - at));
      from =
          std::lower_bound(from, reported->end(), batch.front(),
                           [](const imap::UidFlags& f, std::uint32_t uid) { return f.uid < uid; });
      auto to =
          std::upper_bound(from, reported->end(), batch.back(),
                           [](std::uint32_t uid, const imap::UidFlags& f) { return uid < f.uid; });
      auto guard = state.store.lock();
      if (!guard) co_return std::unexpected(storage_lock_poisoned());
      watch->before_writes(**guard);
      if (auto ok = apply_flag_refresh(**guard, folder.id, batch,
                                       std::span<const imap::UidFlags>(from, to),
                                       [&] { watch->after_writes(**guard); });
          !ok)
        co_return std::unexpected(std::move(ok.error()));
      from = to;
    }
    phases.lap(&PassTimings::flag_store);
  }

  const std::string cursor_id = imap_cursor_id(folder.id, status->uid_validity);
  auto range = fetch_range(last_seen, highest);
  if (!range) {
    auto guard = state.store.lock();
    if (guard) {
      if (listed.inbox) (void)advance_notify_cursor(**guard, cursor_id, {});
      result.marked = watch->finish(**guard);
    }
    co_return result;
  }

  using Clock = std::chrono::steady_clock;
  PassTimings* timings = tuning.timings;
  auto started = Clock::now();
  // The range is fetched in parts bounded by the server's sizes, each stored
  // before the next is asked for, so memory holds one part at a time.
  auto sizes = co_await state.imap->message_sizes(account.id, folder, range->first, range->second);
  if (!sizes) co_return std::unexpected(std::move(sizes.error()));
  const std::vector<imap::UidRange> parts =
      imap::plan_fetch_windows(*sizes, std::max<std::uint64_t>(1, tuning.fetch_window_bytes));
  auto total = static_cast<std::uint32_t>(sizes->size());
  std::uint32_t reported = 0;
  // A server may send a message again in a later part: it counts once.
  std::unordered_set<std::uint32_t> taken;
  std::vector<CursorEntry> entries;
  if (timings) timings->fetch += Clock::now() - started;
  // The next part is on its way while this one is parsed and stored; the
  // session holds the folder selected from the status read on, so no part
  // selects it again.
  std::optional<std::future<PartResult>> ahead;
  if (!parts.empty())
    ahead = start_part(state, account.id, folder, parts.front(), tuning.parse_threads);
  // More than one part: the log's copies into the database run on a thread
  // of their own beside the windows. Without one (it cannot open) the
  // windows' commits copy it themselves, as before.
  std::unique_ptr<store::WalCheckpointer> checkpointer;
  if (parts.size() > 1) {
    auto guard = state.store.lock();
    if (guard) {
      if (auto started = store::WalCheckpointer::start((**guard).path(), tuning.checkpoint_pages)) {
        checkpointer = std::move(*started);
      }
    }
  }
  // A failure ends the loop, and the next part's work is waited for before
  // the folder's sync returns.
  std::optional<MailError> failure;
  for (std::size_t part_at = 0; part_at < parts.size() && !failure; ++part_at) {
    started = Clock::now();
    auto ready = co_await finish_part(state, std::move(*ahead));
    ahead.reset();
    if (!ready) {
      failure = std::move(ready.error());
      break;
    }
    if (part_at + 1 < parts.size())
      ahead = start_part(state, account.id, folder, parts[part_at + 1], tuning.parse_threads);
    std::vector<PreparedMessage> prepared = std::move(ready->messages);
    std::erase_if(prepared,
                  [&taken](const PreparedMessage& m) { return !taken.insert(m.uid).second; });
    if (timings) {
      // The wait for the part, shown as the fetch and parse it took while
      // the store was busy with the part before.
      timings->fetch += ready->fetch;
      timings->parse += ready->parse;
      timings->fetched_bytes += ready->bytes;
      timings->part_wait += Clock::now() - started;
      started = Clock::now();
    }

    const std::size_t window = std::max<std::size_t>(1, tuning.store_window);
    for (std::size_t at = 0; at < prepared.size() && !failure; at += window) {
      std::span<const PreparedMessage> part(prepared.data() + at,
                                            std::min(window, prepared.size() - at));
      auto held_from = Clock::now();
      auto guard = state.store.lock();
      if (!guard) {
        failure = storage_lock_poisoned();
        break;
      }
      watch->before_writes(**guard);
      auto stored = store_message_window(
          **guard, part,
          [&](std::size_t i, bool first) {
            const PreparedMessage& m = part[i];
            if (first) {
              result.new_ids.push_back(m.id);
              if (listed.inbox)
                entries.push_back(
                    {m.id, m.uid, !m.flags.seen && !m.flags.deleted && !m.flags.draft});
            }
            ++reported;
            // A message outside the sizes' answer still counts.
            total = std::max(total, reported);
            if (progress)
              progress(kSyncProgressEvent, SyncProgress{account.id, folder.id, reported, total});
          },
          [&] { watch->after_writes(**guard); }, checkpointer.get());
      if (!stored) {
        failure = std::move(stored.error());
        break;
      }
      guard.reset();
      if (timings)
        timings->longest_store_hold = std::max<std::chrono::nanoseconds>(
            timings->longest_store_hold, Clock::now() - held_from);
    }
    if (timings) timings->store += Clock::now() - started;
  }
  if (ahead) (void)co_await finish_part(state, std::move(*ahead));
  // Joined on the blocking pool: the end waits for a checkpoint under way.
  // The closure is named first (g++ 12 destroys a closure temporary inside
  // a co_await expression twice).
  if (checkpointer) {
    auto stop = [done = std::move(checkpointer)]() mutable { done.reset(); };
    co_await state.imap->runtime().blocking(std::move(stop));
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  started = Clock::now();

  auto guard = state.store.lock();
  if (!guard) co_return std::unexpected(storage_lock_poisoned());
  if (listed.inbox) {
    if (auto fresh = advance_notify_cursor(**guard, cursor_id, entries))
      result.announce_ids = std::move(*fresh);
  }
  if (auto ok = finish_folder(**guard, folder.id, highest); !ok)
    co_return std::unexpected(std::move(ok.error()));
  result.marked = watch->finish(**guard);
  if (timings) timings->store += Clock::now() - started;
  result.fetched = true;
  co_return result;
}

void log_line(std::string_view text) {
  std::fprintf(stderr, "[sync_account] %.*s\n", static_cast<int>(text.size()), text.data());
}

}  // namespace

json::Value sync_state_payload(std::string_view account_id, SyncStateValue state) {
  json::Value out = json::Value::object();
  out["accountId"] = std::string(account_id);
  out["state"] = std::string(sync_state_name(state));
  return out;
}

json::Value sync_progress_payload(const SyncProgress& p) {
  json::Value out = json::Value::object();
  out["accountId"] = p.accountId;
  out["folderId"] = p.folderId;
  out["fetched"] = p.fetched;
  out["total"] = p.total;
  return out;
}

platform::Task<MailResult<void>> ensure_imap_session(std::string secret, AppState& state,
                                                     imap::ImapBackend& pool,
                                                     mail::AccountConfig account) {
  if (auto gate = ensure_gmail_supported(account); !gate)
    co_return std::unexpected(std::move(gate.error()));
  if (pool.has_usable_session(account)) co_return MailResult<void>{};
  if (account.authMethod == mail::AuthMethod::oAuth2) {
    auto token = co_await oauth_access_token(state, account);
    if (!token) co_return std::unexpected(std::move(token.error()));
    auto login = [pool = &pool, account = std::move(account), token = std::move(*token)] {
      return pool->imap_authenticate_xoauth2(account, account.email, token);
    };
    auto done = co_await pool.runtime().blocking(std::move(login));
    co_return done;
  }
  auto login = [pool = &pool, account = std::move(account), secret = std::move(secret)] {
    return pool->imap_login(account, account.email, secret);
  };
  auto done = co_await pool.runtime().blocking(std::move(login));
  co_return done;
}

platform::Task<MailResult<SyncPassOutcome>> sync_pass(std::string account_id, AppState& state,
                                                      ProgressReporter progress,
                                                      PassTuning tuning) {
  PhaseClock phases{tuning.timings};
  std::optional<mail::AccountConfig> found;
  {
    auto guard = state.store.lock();
    if (!guard) co_return std::unexpected(storage_lock_poisoned());
    auto accounts = store::store_list_accounts(**guard);
    if (!accounts) co_return std::unexpected(std::move(accounts.error()));
    for (auto& a : *accounts)
      if (a.id == account_id) found = std::move(a);
  }
  if (!found) co_return std::unexpected(MailError::not_found("account " + account_id));
  const mail::AccountConfig account = std::move(*found);
  if (account.disabled) co_return std::unexpected(MailError::cancelled());
  if (auto gate = ensure_gmail_supported(account); !gate)
    co_return std::unexpected(std::move(gate.error()));

  auto guard = co_await lock_account_flags(state, account_id);
  if (!guard) co_return std::unexpected(std::move(guard.error()));

  auto secret = co_await state.secrets->get(account_id);
  if (!secret) co_return std::unexpected(secret_store_mail_error(secret.error()));
  auto session = co_await ensure_imap_session(std::move(*secret), state, *state.imap, account);
  if (!session) co_return std::unexpected(std::move(session.error()));
  phases.lap(&PassTimings::prepare);

  auto archived = co_await reconcile_sent_archives(state, account, state.sent_archive_sleeper);
  if (!archived) co_return std::unexpected(std::move(archived.error()));

  auto listed = co_await state.imap->imap_list_folders(account_id);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  std::vector<ListedFolder> folders = classify_folders(std::move(*listed));
  {
    auto store_guard = state.store.lock();
    if (!store_guard) co_return std::unexpected(storage_lock_poisoned());
    if (auto ok = record_folders(**store_guard, account_id, folders); !ok)
      co_return std::unexpected(std::move(ok.error()));
  }

  auto flags = co_await reconcile_pending_flags(state, account_id, true);
  if (!flags) co_return std::unexpected(std::move(flags.error()));

  std::map<std::string, std::uint32_t, std::less<>> last_seen;
  {
    auto store_guard = state.store.lock();
    if (!store_guard) co_return std::unexpected(storage_lock_poisoned());
    auto local = store::store_list_folders(**store_guard, account_id);
    if (!local) co_return std::unexpected(std::move(local.error()));
    for (const auto& f : *local) last_seen[f.id] = f.lastSeenUid;
  }
  phases.lap(&PassTimings::folders);

  SyncPassOutcome outcome;
  std::vector<std::string> marked;
  for (const auto& folder : folders) {
    if (!folder.synchronised) continue;
    auto seen = last_seen.find(folder.info.id);
    auto done = co_await sync_folder(state, account, folder,
                                     seen == last_seen.end() ? 0 : seen->second, progress, tuning);
    if (!done) {
      // A pass that fails remembers nothing: the next one refreshes in full.
      if (auto store_guard = state.store.lock())
        for (const auto& id : marked) (void)store::forget_flag_refresh_mark(**store_guard, id);
      co_return std::unexpected(std::move(done.error()));
    }
    if (done->marked) marked.push_back(folder.info.id);
    if (!done->fetched) {
      continue;
    }
    outcome.new_messages += static_cast<std::uint32_t>(done->new_ids.size());
    std::move(done->new_ids.begin(), done->new_ids.end(),
              std::back_inserter(outcome.new_message_ids));
    std::move(done->announce_ids.begin(), done->announce_ids.end(),
              std::back_inserter(outcome.announce_ids));
    ++outcome.folders_fetched;
  }
  // Embedding work is queued only while the AI back end names a model.
  if (!outcome.new_message_ids.empty() && state.ai_hooks->default_none_hook())
    queue_for_embedding(embed_index_state(), outcome.new_message_ids);
  co_return outcome;
}

platform::Task<std::expected<SyncPassOutcome, AppError>> run_account_sync(std::string account_id,
                                                                          AppState& state,
                                                                          AppHandle& app,
                                                                          NewMailNotifier notify) {
  auto running = run_account_sync_with_cause(std::move(account_id), state, app, std::move(notify));
  auto run = co_await std::move(running);
  if (!run) co_return std::unexpected(std::move(run.error().error));
  co_return std::move(*run);
}

platform::Task<std::expected<SyncPassOutcome, SyncRunFailure>> run_account_sync_with_cause(
    std::string account_id, AppState& state, AppHandle& app, NewMailNotifier notify) {
  if (account_id.empty())
    co_return std::unexpected(
        SyncRunFailure{AppError("INVALID_ARGUMENT", kEmptyAccountId), std::nullopt});
  app.emit(kSyncStateEvent, sync_state_payload(account_id, SyncStateValue::syncing));
  ProgressReporter reporter = [&app](std::string_view event, const SyncProgress& p) {
    app.emit(event, sync_progress_payload(p));
  };
  auto passed = co_await sync_pass(account_id, state, std::move(reporter));
  app.emit(kSyncStateEvent,
           sync_state_payload(account_id, passed ? SyncStateValue::idle : SyncStateValue::error));
  if (!passed) {
    AppError error = map_mail_error(passed.error());
    log_line(error.code);
    state.imap->logout(account_id);
    co_return std::unexpected(SyncRunFailure{std::move(error), std::move(passed.error())});
  }

  std::unordered_set<std::string> announced_folders;
  for (const auto& id : passed->new_message_ids) {
    auto colon = id.rfind(':');
    if (colon == std::string::npos) continue;
    if (!announced_folders.insert(id.substr(0, colon)).second) continue;
    app.emit(kNewMailEvent, json::Value(id));
  }

  std::vector<NotifyCandidate> candidates;
  if (auto guard = state.store.lock()) {
    if (auto envelopes =
            store::store_get_envelopes_without_recipients_by_ids(**guard, passed->announce_ids)) {
      for (const auto& e : *envelopes) {
        if (e.accountId != account_id || e.flags.seen || e.flags.deleted || e.flags.draft) continue;
        candidates.push_back({e.id, e.fromAddr, e.subject,
                              std::string(text::take_chars(e.preview, kCandidatePreviewChars)),
                              std::nullopt, false});
      }
    }
  }
  if (notify) {
    platform::Task<void> notified = notify(state, app, account_id, std::move(candidates));
    co_await std::move(notified);
  }
  co_return std::move(*passed);
}

}  // namespace kiv::app::sync

#pragma GCC diagnostic pop
