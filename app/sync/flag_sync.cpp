/*
 * Reads queued flag changes from the store and replays them against the IMAP server, one operation
 * at a time. Each operation is rechecked and decoded under the store lock, then matched against
 * the server's current UIDVALIDITY. A match is written and dequeued, a message missing on the
 * server is resolved locally, and a doubtful one stays queued. The store lock is taken in short
 * scopes that end before each wait on the network, so queue and folders can change between steps.
 * The caller must already hold the account's flag guard.
 */
#include "app/sync/flag_sync.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the larger coroutines
// here as freed by a mismatched operator delete; the frame's new and delete
// are Asio's own pair, so the report is false.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdio>
#include <mutex>
#include <set>

#include "app/app_state.h"
#include "base/digest.h"
#include "base/json.h"
#include "mail-core/store/flags.h"
#include "mail-core/store/folder_reset.h"
#include "mail-core/store/folders.h"

namespace kiv::app::sync {
namespace {

using mail::MailError;
using Outcome = std::expected<void, MailError>;

// Logged when an operation was queued with UIDVALIDITY 0 and its digest is absent or differs from
// the server's copy.
constexpr std::string_view kIdentityUnavailable =
    "Cached mail identity unavailable; flags retained for reconciliation";
constexpr std::string_view kIdentityChanged =
    "Mailbox identity changed; flags retained for reconciliation";

// A failed store lock ends the whole call with this error; it is not treated as a skipped
// operation.
MailError flag_store_lock_poisoned() { return MailError::internal("storage lock"); }

// Each skipped operation is reported once per process, not at every pass.
void log_skipped_once(const std::string& op_id, std::string_view text) {
  // Shared by the whole process, so the mutex covers calls running for different accounts. The key
  // is the operation id alone: an operation logged for one reason stays quiet if it is later
  // skipped for another.
  static std::mutex mutex;
  static std::set<std::string> logged;
  std::lock_guard held(mutex);
  if (!logged.insert(op_id).second) return;
  std::fprintf(stderr, "[sync] pending flags skipped: %s: %.*s\n", op_id.c_str(),
               static_cast<int>(text.size()), text.data());
}

// Sets `bad` on a wrong shape and may then return half-filled flags, so the caller must test `bad`
// before using them. An absent value does not set it: `read_pending_flags` has already claimed the
// member as required.
mail::MessageFlags read_flags_member(json::RecordReader& outer, bool& bad) {
  mail::MessageFlags flags;
  const json::Value* value = nullptr;
  if (outer.is_array_form()) {
    const auto& all = outer.value();
    if (all.size() > 1) value = &all[1];
  } else {
    value = json::find_member(outer.value(), "flags");
  }
  if (!value) return flags;
  if (value->is_array()) {
    if (value->size() != 4) {
      bad = true;
      return flags;
    }
    // The order is fixed by position: [7, [true, false, false, true], null] means UIDVALIDITY 7
    // with seen and draft set.
    bool* fields[] = {&flags.seen, &flags.flagged, &flags.deleted, &flags.draft};
    for (std::size_t i = 0; i < 4; ++i) {
      if (!(*value)[i].is_boolean()) {
        bad = true;
        return flags;
      }
      *fields[i] = (*value)[i].get<bool>();
    }
    return flags;
  }
  if (!value->is_object()) {
    bad = true;
    return flags;
  }
  const std::pair<std::string_view, bool*> fields[] = {{"seen", &flags.seen},
                                                       {"flagged", &flags.flagged},
                                                       {"deleted", &flags.deleted},
                                                       {"draft", &flags.draft}};
  for (const auto& [key, out] : fields) {
    const json::Value* member = json::find_member(*value, key);
    if (!member || !member->is_boolean()) {
      bad = true;
      return flags;
    }
    *out = member->get<bool>();
  }
  return flags;
}

}  // namespace

// The inner call passes the lock table instead of the state, so it picks the other overload and
// does not recurse.
platform::Task<std::expected<FlagSyncGuard, MailError>> lock_account_flags(AppState& state,
                                                                           std::string account_id) {
  auto locking = lock_account_flags(state.flag_locks, std::move(account_id));
  auto guard = co_await std::move(locking);
  co_return guard;
}

std::expected<store::PendingFlags, std::string> read_pending_flags(std::string_view payload) {
  auto doc = json::parse_document(payload);
  if (!doc) return std::unexpected(doc.error().message);
  json::RecordReader r(*doc, "PendingFlags");
  store::PendingFlags out;
  out.uid_validity = r.required<std::uint32_t>("uidValidity");
  // "flags" is read by hand (two shapes, extra keys skipped), after the
  // reader has claimed the member.
  (void)r.required<json::Value>("flags");
  out.raw_sha256 = r.nullable<std::string>("rawSha256");
  // Missing or mistyped members surface here, before the flags are decoded by hand.
  auto done = r.finish(json::Unknown::refuse);
  if (!done) return std::unexpected(done.error().message);
  bool bad = false;
  out.flags = read_flags_member(r, bad);
  if (bad) return std::unexpected("invalid flags");
  return out;
}

platform::Task<Outcome> reconcile_pending_flags(StoreLock& store, imap::ImapBackend& imap,
                                                std::string account_id, bool allow_reset) {
  // Reported as success with the queue untouched, so a caller can't tell it from a completed run.
  if (!imap.has_session(account_id)) co_return Outcome{};

  std::vector<store::PendingOp> ops;
  {
    auto guard = store.lock();
    if (!guard) co_return std::unexpected(flag_store_lock_poisoned());
    auto listed = store::store_list_pending_ops(**guard, account_id);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    ops = std::move(*listed);
  }

  // One status request per folder and call: five operations in one folder ask the server once.
  std::map<std::string, std::uint32_t> validity_cache;
  for (const auto& op : ops) {
    if (op.kind != store::kSetFlagsOpKind) continue;

    mail::FolderInfo folder;
    store::PendingFlags wanted;
    {
      auto guard = store.lock();
      if (!guard) co_return std::unexpected(flag_store_lock_poisoned());
      // The list was taken under an earlier hold, so the operation may have been removed since;
      // writing it now would replay a change no longer queued.
      auto exists = store::store_pending_op_exists(**guard, op.id);
      if (!exists) co_return std::unexpected(std::move(exists.error()));
      if (!*exists) continue;
      auto folders = store::store_list_folders(**guard, account_id);
      if (!folders) co_return std::unexpected(std::move(folders.error()));
      auto found = std::find_if(folders->begin(), folders->end(),
                                [&](const mail::FolderInfo& f) { return f.id == op.folder_id; });
      if (found == folders->end()) {
        log_skipped_once(op.id, "pending flags folder");
        continue;
      }
      // Copied out because the folder list dies with this scope, while the network calls below
      // still need the entry.
      folder = *found;
      auto payload = read_pending_flags(op.payload.value_or(""));
      if (!payload) {
        log_skipped_once(op.id, "invalid pending flags");
        continue;
      }
      wanted = std::move(*payload);
    }

    std::uint32_t server_validity = 0;
    if (auto cached = validity_cache.find(folder.id); cached != validity_cache.end()) {
      server_validity = cached->second;
    } else {
      auto status = co_await imap.folder_status(account_id, folder);
      if (!status) co_return std::unexpected(std::move(status.error()));
      server_validity = status->uid_validity;
      validity_cache[folder.id] = server_validity;
    }
    // Zero proves no identity. Let through, it would differ from any nonzero queued value and,
    // with `allow_reset`, reset the folder to 0.
    if (server_validity == 0)
      co_return std::unexpected(MailError::protocol("Mailbox version unavailable"));

    bool write = false;
    bool resolve = false;
    if (wanted.uid_validity == 0) {
      // Read under the identity just found, so the copy whose digest is
      // compared is proven to be of that mailbox.
      mail::FolderInfo read_from = folder;
      read_from.uidValidity = server_validity;
      auto fetched = co_await imap.fetch_messages(account_id, read_from, op.uid, op.uid);
      if (!fetched) co_return std::unexpected(std::move(fetched.error()));
      auto copy = std::find_if(fetched->begin(), fetched->end(),
                               [&](const imap::FetchedMessage& m) { return m.uid == op.uid; });
      // The message is no longer on the server, so there is nothing to write and the operation is
      // settled locally.
      if (copy == fetched->end()) {
        resolve = true;
      } else if (wanted.raw_sha256 && *wanted.raw_sha256 == digest::sha256_hex(copy->raw)) {
        write = true;
      } else {
        log_skipped_once(op.id, kIdentityUnavailable);
        continue;
      }
    } else if (wanted.uid_validity == server_validity) {
      write = true;
    } else if (allow_reset) {
      // The queued UID belongs to the old mailbox and may name another message now, so the folder
      // is reset and nothing is sent.
      auto guard = store.lock();
      if (!guard) co_return std::unexpected(flag_store_lock_poisoned());
      auto reset = store::reset_folder_on_uidvalidity(**guard, folder.id, server_validity);
      if (!reset) co_return std::unexpected(std::move(reset.error()));
      continue;
    } else {
      log_skipped_once(op.id, kIdentityChanged);
      continue;
    }

    if (write) {
      mail::FolderInfo target = folder;
      target.uidValidity = server_validity;
      std::vector<std::uint32_t> uids{op.uid};
      auto written = co_await imap.store_flags(account_id, target, uids, wanted.flags);
      if (written) {
        // Dequeued only after the server accepted the flags. If the lock or the delete fails, the
        // operation stays queued and a later call writes the same flags again.
        auto guard = store.lock();
        if (!guard) co_return std::unexpected(flag_store_lock_poisoned());
        if (auto gone = store::store_delete_pending_op(**guard, op.id); !gone)
          co_return std::unexpected(std::move(gone.error()));
        continue;
      }
      // NotFound is settled like a missing copy; other errors end the call with this and the later
      // operations still queued.
      if (written.error().kind != mail::MailErrorKind::NotFound)
        co_return std::unexpected(std::move(written.error()));
      resolve = true;
    }
    if (resolve) {
      auto guard = store.lock();
      if (!guard) co_return std::unexpected(flag_store_lock_poisoned());
      if (auto done = store::store_resolve_pending_flag_op(**guard, op.id); !done)
        co_return std::unexpected(std::move(done.error()));
    }
  }
  co_return Outcome{};
}

// `state.imap` must be set, and `state` must outlive the task, which holds it by reference.
platform::Task<Outcome> reconcile_pending_flags(AppState& state, std::string account_id,
                                                bool allow_reset) {
  auto reconciling =
      reconcile_pending_flags(state.store, *state.imap, std::move(account_id), allow_reset);
  auto done = co_await std::move(reconciling);
  co_return done;
}

}  // namespace kiv::app::sync

#pragma GCC diagnostic pop
