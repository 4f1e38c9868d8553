/*
 * Changes message flags and moves messages between folders, on the mail server and in the local
 * store. Marking writes locally first: each message's new flags and a queued operation are
 * committed under the store lock, then the queues are pushed account by account. Moving goes the
 * other way: a plan is checked under the store lock, the server does the move, and the local
 * record follows its success. Network waits happen without the store lock but under the account's
 * flag lock, which keeps flag pushes and moves of one account apart. Once the local record stands,
 * a failed push or refresh is logged and the command still succeeds.
 */
#include "app/commands/moves.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the larger coroutines
// here as freed by a mismatched operator delete; the frame's new and delete
// are Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cstdio>
#include <set>
#include <unordered_set>

#include "app/accounts/gmail.h"
#include "app/commands/accounts.h"
#include "app/sync/engine.h"
#include "app/sync/flag_sync.h"
#include "base/digest.h"
#include "mail-core/store/accounts.h"
#include "mail-core/store/flags.h"
#include "mail-core/store/folders.h"
#include "mail-core/store/messages.h"
#include "mail-core/store/pending_ops.h"
#include "mail-core/store/sent_archives.h"

namespace kiv::app {
namespace {

using mail::MailError;

constexpr std::string_view kNoIds = "message_ids 不能为空";
constexpr std::string_view kTooMany = "单次上限 1000";
constexpr std::string_view kNothingToMark = "无可执行的标记操作";

// The join also requires the folder to belong to the message's account; without such a folder
// there is no row, and mark_one skips the message.
constexpr std::string_view kIdentitySql =
    "SELECT m.account_id,m.folder_id,m.uid,f.uid_validity FROM messages m\n"
    "JOIN folders f ON f.id=m.folder_id AND f.account_id=m.account_id WHERE m.id=?1";

// Where a message sits on the server. An IMAP UID identifies a message only within its folder and
// together with that folder's UIDVALIDITY, so the four values belong together.
struct Identity {
  std::string account_id;
  std::string folder_id;
  std::uint32_t uid = 0;
  std::uint32_t uid_validity = 0;
};

store::Result<std::optional<Identity>> read_identity(const store::MailStore& db,
                                                     const std::string& id) {
  auto stmt = store::prepare(db, kIdentitySql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, id);
  return store::first_row(*stmt, [](store::Statement& row) {
    return Identity{row.text(0), row.text(1), row.u32(2), row.u32(3)};
  });
}

// An empty member leaves that flag as stored, while false clears it.
struct Wanted {
  std::optional<bool> seen, flagged, deleted;
};

// One message in its own transaction; nothing when it is skipped.
store::Result<std::optional<std::string>> mark_one(const store::MailStore& db,
                                                   const std::string& id, const Wanted& wanted) {
  auto current = store::store_get_message_flags(db, id);
  if (!current) return std::unexpected(std::move(current.error()));
  if (!*current) return std::nullopt;
  mail::MessageFlags flags = **current;
  // The queued payload carries the full resulting set, not the difference: stored seen=true,
  // flagged=false with a wanted flagged=true gives seen=true, flagged=true.
  flags.seen = wanted.seen.value_or(flags.seen);
  flags.flagged = wanted.flagged.value_or(flags.flagged);
  flags.deleted = wanted.deleted.value_or(flags.deleted);

  // The queue entry and the local flags must land together, or the store would show a change the
  // server is never told of. The returns before the commit leave both out.
  auto tx = store::Transaction::begin(db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto moved = store::store_is_move_confirmed(db, id);
  if (!moved) return std::unexpected(std::move(moved.error()));
  // The server has already moved this message, so its stored folder and UID no longer lead to it
  // and a change queued under them would miss.
  if (*moved) return std::nullopt;
  auto identity = read_identity(db, id);
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (!*identity) return std::nullopt;
  auto raw = store::store_get_message_raw(db, id);
  if (!raw) return std::unexpected(std::move(raw.error()));
  store::PendingFlags payload;
  payload.uid_validity = (*identity)->uid_validity;
  payload.flags = flags;
  // The digest ties the queued change to the message's content; without a stored source the field
  // keeps its default.
  if (*raw) {
    payload.raw_sha256 = digest::sha256_hex(
        std::string_view(reinterpret_cast<const char*>((*raw)->data()), (*raw)->size()));
  }
  const Identity& who = **identity;
  if (auto queued =
          store::store_queue_pending_op(db, who.account_id, who.folder_id, who.uid,
                                        store::kSetFlagsOpKind, serialize_pending_flags(payload));
      !queued) {
    return std::unexpected(std::move(queued.error()));
  }
  if (auto set = store::store_set_message_flags(db, id, flags); !set) {
    return std::unexpected(std::move(set.error()));
  }
  if (auto done = tx->commit(); !done) return std::unexpected(std::move(done.error()));
  // The account id tells mail_mark whose queue to push; an empty result means skipped.
  return who.account_id;
}

// Prints the error's class code and leaves its message text out of the log. The explicit lengths
// are needed because a string_view need not end in a null byte.
void log_class_line(std::string_view prefix, const MailError& error) {
  const std::string_view code = mail::mail_error_class_code(mail::classify_mail_error(error));
  std::fprintf(stderr, "%.*s%.*s\n", static_cast<int>(prefix.size()), prefix.data(),
               static_cast<int>(code.size()), code.data());
}

// Pushes the account's queue over its pooled session when that session can
// be reused; otherwise the queue waits for the account's next sync pass. A
// failure is logged and ends the pooled session, never the command.
platform::Task<std::expected<void, MailError>> push_queued_flags(AppState& state,
                                                                 std::string account_id) {
  // The flag lock comes before the store lock, here and in move_on_server; taking them in the
  // other order elsewhere could deadlock. It is held until the push has finished.
  auto guard = co_await sync::lock_account_flags(state, account_id);
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  std::optional<mail::AccountConfig> account;
  {
    // This block ends the store lock before the network push below.
    auto store_guard = state.store.lock();
    if (!store_guard) co_return std::unexpected(MailError::internal("storage lock"));
    auto accounts = store::store_list_accounts(**store_guard);
    if (!accounts) co_return std::unexpected(std::move(accounts.error()));
    for (auto& a : *accounts)
      if (a.id == account_id) account = std::move(a);
  }
  // A missing account or session counts as success, so mail_mark neither logs nor logs out; the
  // changes are already committed to the queue.
  if (!account || !state.imap || !state.imap->has_usable_session(*account)) co_return std::expected<void, MailError>{};
  // A folder whose identity changed keeps its queued changes for the sync
  // pass, which re-baselines the folder first.
  auto pushed = co_await sync::reconcile_pending_flags(state, account_id, false);
  co_return pushed;
}

constexpr std::string_view kNotOneFolder = "请选择同一文件夹内的邮件。";
constexpr std::string_view kMessagesChanged = "邮件已变更，请刷新后重试。";
constexpr std::string_view kAccountUnavailable = "邮箱不可用。";
constexpr std::string_view kFolderUnavailable = "文件夹不可用。";
constexpr std::string_view kWrongDirection = "请在垃圾箱选择还原；此操作不会永久删除邮件。";
constexpr std::string_view kNoDestination = "服务器没有目标文件夹，邮件已保留。";
constexpr std::string_view kSyncFolderFirst = "请先同步文件夹，再移动邮件。";

Envelope refused(std::string_view code, std::string_view message) {
  return Envelope::failure(AppError(code, message));
}
Envelope mail_refusal(const MailError& error) { return Envelope::failure(map_mail_error(error)); }

// What the checks under the store lock hand to the server move.
struct MovePlan {
  // Copies, not pointers: the lists they are taken from are gone when plan_move returns, and the
  // plan is used long after the store lock is released.
  mail::AccountConfig account;
  mail::FolderInfo source;
  mail::FolderInfo destination;
  std::vector<std::string> ids;  // in the order of the records
  // Parallel to `ids`: uids[i] is the UID of ids[i].
  std::vector<std::uint32_t> uids;
};

// The set holds views into `ids`, so no strings are copied; the vector must not change during the
// loop.
bool has_duplicate(const std::vector<std::string>& ids) {
  std::unordered_set<std::string_view> seen;
  for (const auto& id : ids)
    if (!seen.insert(id).second) return true;
  return false;
}

// Reads and checks without writing anything; the caller holds the store lock. A refusal comes back
// as a finished Envelope that mail_move returns unchanged.
std::expected<MovePlan, Envelope> plan_move(const store::MailStore& db,
                                            const std::vector<std::string>& message_ids,
                                            mail::SpecialUse role) {
  auto records = store::store_get_envelopes_by_ids(db, message_ids);
  if (!records) return std::unexpected(mail_refusal(records.error()));
  if (records->empty()) return std::unexpected(refused("NOT_FOUND", kMessagesChanged));
  // Repeated ids were refused before, so fewer records than ids means that some are not in the
  // store: three ids with two records are refused whole, not moved in part.
  if (records->size() < message_ids.size())
    return std::unexpected(refused("INVALID_ARGUMENT", kNotOneFolder));
  const mail::MessageEnvelope& first = records->front();
  MovePlan plan;
  for (const auto& r : *records) {
    // Comparing with the first record is enough to prove one account and one folder for the batch;
    // a message flagged deleted also refuses it.
    if (r.accountId != first.accountId || r.folderId != first.folderId || r.flags.deleted)
      return std::unexpected(refused("INVALID_ARGUMENT", kNotOneFolder));
    plan.ids.push_back(r.id);
    plan.uids.push_back(r.uid);
  }

  auto accounts = store::store_list_accounts(db);
  if (!accounts) return std::unexpected(mail_refusal(accounts.error()));
  auto account = std::ranges::find_if(*accounts, [&](const mail::AccountConfig& a) {
    return a.id == first.accountId && !a.disabled;
  });
  if (account == accounts->end()) return std::unexpected(refused("NOT_FOUND", kAccountUnavailable));
  if (auto gate = ensure_gmail_supported(*account); !gate)
    return std::unexpected(mail_refusal(gate.error()));
  // The account is hollow after this move; the lookups below therefore take the id from `first`,
  // which points into `records`.
  plan.account = std::move(*account);

  auto folders = store::store_list_folders(db, first.accountId);
  if (!folders) return std::unexpected(mail_refusal(folders.error()));
  auto source = std::ranges::find_if(
      *folders, [&](const mail::FolderInfo& f) { return f.id == first.folderId; });
  if (source == folders->end()) return std::unexpected(refused("NOT_FOUND", kFolderUnavailable));
  // Trash accepts messages from a folder of any other role, while inbox accepts them from trash
  // alone. Inbox to trash passes; sent to inbox and trash to trash are refused.
  if (source->specialUse == role ||
      (role == mail::SpecialUse::inbox && source->specialUse != mail::SpecialUse::trash))
    return std::unexpected(refused("INVALID_ARGUMENT", kWrongDirection));
  // The folders come in special-use order, then by path: the first of the
  // role is the one with the lowest path.
  auto destination = std::ranges::find_if(
      *folders, [&](const mail::FolderInfo& f) { return f.specialUse == role; });
  if (destination == folders->end()) return std::unexpected(refused("NOT_FOUND", kNoDestination));
  plan.source = *source;
  plan.destination = *destination;
  return plan;
}

// The server move under the account's flag lock: queued flags first, so a
// change made before the move reaches the message where it was made; then
// the move, then its record.
platform::Task<std::expected<void, Envelope>> move_on_server(AppState& state, MovePlan& plan) {
  // Refers into the plan, which lives in mail_move's frame and outlasts the waits here.
  const std::string& account_id = plan.account.id;
  auto guard = co_await sync::lock_account_flags(state, account_id);
  if (!guard) co_return std::unexpected(mail_refusal(guard.error()));
  auto secret = co_await state.secrets->get(account_id);
  if (!secret) co_return std::unexpected(mail_refusal(secret_store_mail_error(secret.error())));
  auto session =
      co_await sync::ensure_imap_session(std::move(*secret), state, *state.imap, plan.account);
  if (!session) co_return std::unexpected(mail_refusal(session.error()));
  auto pushed = co_await sync::reconcile_pending_flags(state, account_id, false);
  // Unlike in mail_mark, a failed push ends the command here: moving on would leave queued changes
  // behind for a place the message has left.
  if (!pushed) co_return std::unexpected(mail_refusal(pushed.error()));
  // Zero stands for a folder without a known UIDVALIDITY, whose stored UIDs cannot be relied on to
  // name the right messages. The check comes before the move, so the messages stay put.
  if (plan.source.uidValidity == 0)
    co_return std::unexpected(refused("PROTOCOL_ERROR", kSyncFolderFirst));
  auto moved =
      co_await state.imap->imap_move_messages(account_id, plan.source, plan.destination, plan.uids);
  if (!moved) co_return std::unexpected(mail_refusal(moved.error()));

  // The server has moved the messages by now, so an error from here on does not mean that they are
  // still in the source folder.
  auto store_guard = state.store.lock();
  if (!store_guard) co_return std::unexpected(refused("INTERNAL", kStorageBusyMessage));
  auto recorded = store::store_confirm_message_move(
      **store_guard, store::MoveSource{plan.source.id, plan.source.uidValidity}, plan.ids);
  if (!recorded) co_return std::unexpected(mail_refusal(recorded.error()));
  co_return std::expected<void, Envelope>{};
}

}  // namespace

namespace commands {

platform::Task<Envelope> mail_mark(AppState& state, std::vector<std::string> message_ids,
                                   std::optional<bool> seen, std::optional<bool> flagged,
                                   std::optional<bool> deleted) {
  auto refuse = [](std::string_view m) {
    return Envelope::failure(AppError("INVALID_ARGUMENT", m));
  };
  if (message_ids.empty()) co_return refuse(kNoIds);
  if (message_ids.size() > kMaxBatchIds) co_return refuse(kTooMany);
  if (!seen && !flagged && !deleted) co_return refuse(kNothingToMark);

  const Wanted wanted{seen, flagged, deleted};
  // A set, so an account with many marked messages is pushed once.
  std::set<std::string> accounts;
  std::uint32_t count = 0;
  {
    auto guard = state.store.lock();
    if (!guard) co_return Envelope::failure(map_mail_error(MailError::internal("storage lock")));
    for (const auto& id : message_ids) {
      auto marked = mark_one(**guard, id, wanted);
      // Ends the batch, but messages marked before this one keep their committed flags and queue
      // entries; the push below is not reached for them.
      if (!marked) co_return Envelope::failure(map_mail_error(marked.error()));
      // Skipped messages are not errors and are left out of the count: five ids with one unknown
      // answer 4.
      if (!*marked) continue;
      accounts.insert(std::move(**marked));
      ++count;
    }
  }
  for (const auto& account : accounts) {
    auto pushed = co_await push_queued_flags(state, account);
    if (pushed) continue;
    log_class_line(kFlagsQueuedForRetry, pushed.error());
    if (state.imap) state.imap->logout(account);
  }
  co_return Envelope::success(count);
}

platform::Task<Envelope> mail_move(AppState& state, std::vector<std::string> message_ids,
                                   MoveDestination destination) {
  // The duplicate check is what lets plan_move compare the number of records with the number of
  // ids.
  if (message_ids.empty() || message_ids.size() > kMaxBatchIds || has_duplicate(message_ids))
    co_return refused("INVALID_ARGUMENT", kNotOneFolder);
  // A value other than "trash" is taken as the inbox.
  const mail::SpecialUse role =
      destination.value() == "trash" ? mail::SpecialUse::trash : mail::SpecialUse::inbox;
  // Declared outside the block so that the plan outlives the store lock, which move_on_server
  // takes again for its record.
  std::optional<MovePlan> plan;
  {
    auto guard = state.store.lock();
    if (!guard) co_return refused("INTERNAL", kStorageBusyMessage);
    auto planned = plan_move(**guard, message_ids, role);
    if (!planned) co_return std::move(planned.error());
    plan = std::move(*planned);
  }
  auto moved = co_await move_on_server(state, *plan);
  if (!moved) co_return std::move(moved.error());

  // The folders are brought in line by a pass of its own; its progress is
  // nobody's to see, and its failure leaves that to the next pass.
  sync::ProgressReporter quiet;
  auto refreshed = co_await sync::sync_pass(plan->account.id, state, std::move(quiet));
  // The move is done and recorded, so this failure does not change the answer; logging out drops
  // the session the failed pass may have left in a bad state.
  if (!refreshed) {
    log_class_line(kMoveRefreshDeferred, refreshed.error());
    state.imap->logout(plan->account.id);
  }
  // plan_move refuses partial batches, so the number of ids asked for is the number moved.
  co_return Envelope::success(static_cast<std::uint32_t>(message_ids.size()));
}

}  // namespace commands
}  // namespace kiv::app
