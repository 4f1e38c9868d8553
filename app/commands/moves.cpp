#include "app/commands/moves.h"

#include <set>

#include "base/digest.h"
#include "mail-core/store/flags.h"
#include "mail-core/store/messages.h"
#include "mail-core/store/pending_ops.h"

namespace kiv::app {
namespace {

using mail::MailError;

constexpr std::string_view kNoIds = "message_ids 不能为空";
constexpr std::string_view kTooMany = "单次上限 1000";
constexpr std::string_view kNothingToMark = "无可执行的标记操作";

constexpr std::string_view kIdentitySql =
    "SELECT m.account_id,m.folder_id,m.uid,f.uid_validity FROM messages m\n"
    "JOIN folders f ON f.id=m.folder_id AND f.account_id=m.account_id WHERE m.id=?1";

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
  flags.seen = wanted.seen.value_or(flags.seen);
  flags.flagged = wanted.flagged.value_or(flags.flagged);
  flags.deleted = wanted.deleted.value_or(flags.deleted);

  auto tx = store::Transaction::begin(db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto moved = store::store_is_move_confirmed(db, id);
  if (!moved) return std::unexpected(std::move(moved.error()));
  if (*moved) return std::nullopt;
  auto identity = read_identity(db, id);
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (!*identity) return std::nullopt;
  auto raw = store::store_get_message_raw(db, id);
  if (!raw) return std::unexpected(std::move(raw.error()));
  store::PendingFlags payload;
  payload.uid_validity = (*identity)->uid_validity;
  payload.flags = flags;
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
  return who.account_id;
}

// The immediate push of an account's queued changes joins with the sync
// engine's flag lock and reconciliation; until then they wait for the
// account's next sync pass, as they do without a reusable session.
platform::Task<void> push_queued_flags(AppState& state, std::string account_id) {
  (void)state;
  (void)account_id;
  co_return;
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
  std::set<std::string> accounts;
  std::uint32_t count = 0;
  {
    auto guard = state.store.lock();
    if (!guard) co_return Envelope::failure(map_mail_error(MailError::internal("storage lock")));
    for (const auto& id : message_ids) {
      auto marked = mark_one(**guard, id, wanted);
      if (!marked) co_return Envelope::failure(map_mail_error(marked.error()));
      if (!*marked) continue;
      accounts.insert(std::move(**marked));
      ++count;
    }
  }
  for (const auto& account : accounts) co_await push_queued_flags(state, account);
  co_return Envelope::success(count);
}

}  // namespace commands
}  // namespace kiv::app
