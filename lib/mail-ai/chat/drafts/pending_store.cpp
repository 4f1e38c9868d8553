/*
 * Keeps pending drafts per principal, in the SQLite table when there is a connection and in a map
 * otherwise. Each operation passes a lambda to with_connection and picks the backing inside it,
 * where a null handle means the map. The row helpers above the class methods do the SQL and turn a
 * failed statement or an unreadable record into the one storage error.
 */
#include "mail-ai/chat/drafts/pending_store.h"

#include <sqlite3.h>

#include <algorithm>

#include "base/uuid.h"
#include "mail-ai/send/journal/private_db.h"

namespace kiv::ai {
namespace {

// No column names are given, so the values must follow the table's own column order: id,
// principal, record.
constexpr std::string_view kInsertDraft = "INSERT INTO ai_pending_drafts VALUES(?1,?2,?3)";
constexpr std::string_view kSelectDraft =
    "SELECT record FROM ai_pending_drafts WHERE id=?1 AND principal=?2";
constexpr std::string_view kDeleteDraft =
    "DELETE FROM ai_pending_drafts WHERE id=?1 AND principal=?2";
// SQLite promises no row order without ORDER BY; the rowid gives the order of insertion.
constexpr std::string_view kListDrafts =
    "SELECT record FROM ai_pending_drafts WHERE principal=?1 ORDER BY rowid";

using Failed = std::unexpected<AiError>;

Failed storage_failure() { return Failed(draft_storage_error()); }

// The stored text of a row's record; a column of another type, like a
// record that does not read, is a damaged store.
std::optional<OwnedDraft> row_record(const PrivateStatement& row) {
  const std::optional<std::string> text = row.text(0);
  if (!text) return std::nullopt;
  auto owned = deserialize_owned_draft(*text);
  if (!owned) return std::nullopt;
  return std::move(*owned);
}

// The id and the principal are stored twice: in columns, where the WHERE clauses can match them,
// and inside the record text, from which the draft is rebuilt.
std::expected<void, AiError> insert_row(sqlite3* db, const OwnedDraft& owned) {
  auto stmt = PrivateStatement::prepare(db, kInsertDraft);
  if (!stmt) return storage_failure();
  const std::string record = serialize_owned_draft(owned);
  stmt->bind_text(1, owned.draft.view.id).bind_text(2, owned.principal).bind_text(3, record);
  if (!stmt->step()) return storage_failure();
  return {};
}

// Has three outcomes: an error, an empty optional when no row matches both id and principal, and
// the record.
std::expected<std::optional<OwnedDraft>, AiError> select_row(sqlite3* db,
                                                             std::string_view principal,
                                                             std::string_view id) {
  auto stmt = PrivateStatement::prepare(db, kSelectDraft);
  if (!stmt) return storage_failure();
  stmt->bind_text(1, id).bind_text(2, principal);
  // The outer result tells whether the step worked, the inner bool whether it produced a row; both
  // have to be checked before a column is read.
  auto row = stmt->step();
  if (!row) return storage_failure();
  if (!*row) return std::optional<OwnedDraft>();
  auto owned = row_record(*stmt);
  if (!owned) return storage_failure();
  return owned;
}

std::expected<bool, AiError> delete_row(sqlite3* db, std::string_view principal,
                                        std::string_view id) {
  auto stmt = PrivateStatement::prepare(db, kDeleteDraft);
  if (!stmt) return storage_failure();
  stmt->bind_text(1, id).bind_text(2, principal);
  if (!stmt->step()) return storage_failure();
  // sqlite3_changes reports on the connection's latest finished change, so it is read right after
  // the step, before another statement can run. It is 0 when no row matched.
  return sqlite3_changes(db) > 0;
}

std::expected<std::vector<DraftView>, AiError> select_rows(sqlite3* db,
                                                           std::string_view principal) {
  auto stmt = PrivateStatement::prepare(db, kListDrafts);
  if (!stmt) return storage_failure();
  stmt->bind_text(1, principal);
  std::vector<DraftView> views;
  while (true) {
    auto row = stmt->step();
    if (!row) return storage_failure();
    if (!*row) break;
    auto owned = row_record(*stmt);
    // One unreadable record fails the whole listing, so a shortened list is not mistaken for the
    // full one.
    if (!owned) return storage_failure();
    views.push_back(std::move(owned->draft.view));
  }
  return views;
}

}  // namespace

AiError draft_storage_error() { return ai_error_new(kDraftStorageCode, kDraftStorageFailed); }

AiError send_scope_error(std::string_view detail) {
  (void)detail;
  return ai_error_new(kSendScopeCode, kSendScopeInvalid);
}

PendingDraftStore::PendingDraftStore(std::shared_ptr<DraftStorage> durable)
    : durable_(std::move(durable)) {}

std::expected<DraftView, AiError> PendingDraftStore::save_owned_draft(std::string_view principal,
                                                                      DraftFields fields) {
  // Drawn before any lock is taken.
  DraftView view{uuid::v4(),
                 std::move(fields.inReplyTo),
                 std::move(fields.to),
                 std::move(fields.subject),
                 std::move(fields.body),
                 std::move(fields.quoted),
                 std::move(fields.accountId),
                 fields.createdAt};
  // The view is copied here because it is still needed afterwards, as the map key and as the
  // return value.
  OwnedDraft owned{std::string(principal), PendingDraft{view, std::move(fields.locked_to)}};
  auto saved = durable_->with_connection([&](sqlite3* db) -> std::expected<void, AiError> {
    if (db) return insert_row(db, owned);
    std::lock_guard map(map_mutex_);
    // The key is taken from view and not from owned, which is being moved from in the same call.
    memory_.insert_or_assign(view.id, std::move(owned));
    return {};
  });
  if (!saved) return std::unexpected(std::move(saved.error()));
  return view;
}

std::expected<std::optional<PendingDraft>, AiError> PendingDraftStore::load_pending_draft(
    std::string_view principal, std::string_view id) {
  auto found = durable_->with_connection(
      [&](sqlite3* db) -> std::expected<std::optional<OwnedDraft>, AiError> {
        if (db) return select_row(db, principal, id);
        std::lock_guard map(map_mutex_);
        // The map is keyed by id alone, so another principal's draft can be found here; the owner
        // comparison after the lambda is what holds it back.
        const auto it = memory_.find(id);
        if (it == memory_.end()) return std::optional<OwnedDraft>();
        return std::optional<OwnedDraft>(it->second);
      });
  if (!found) return std::unexpected(std::move(found.error()));
  // The record's own owner decides, not only the query's filter.
  if (!*found || (*found)->principal != principal) return std::optional<PendingDraft>();
  return std::optional<PendingDraft>(std::move((*found)->draft));
}

std::expected<bool, AiError> PendingDraftStore::delete_pending_draft(std::string_view principal,
                                                                     std::string_view id) {
  // The load does the ownership check for both backings. The map branch below erases by id alone
  // and relies on it.
  auto loaded = load_pending_draft(principal, id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return false;
  return durable_->with_connection([&](sqlite3* db) -> std::expected<bool, AiError> {
    if (db) return delete_row(db, principal, id);
    std::lock_guard map(map_mutex_);
    const auto it = memory_.find(id);
    // The load and the removal are separate with_connection calls, so the draft may have gone in
    // between; that counts as nothing removed.
    if (it == memory_.end()) return false;
    memory_.erase(it);
    return true;
  });
}

std::expected<std::vector<DraftView>, AiError> PendingDraftStore::principal_drafts(
    std::string_view principal) {
  return durable_->with_connection(
      [&](sqlite3* db) -> std::expected<std::vector<DraftView>, AiError> {
        if (db) return select_rows(db, principal);
        std::vector<DraftView> views;
        {
          // The map lock covers only the copying; the sort below works on the copies.
          std::lock_guard map(map_mutex_);
          for (const auto& [id, owned] : memory_) {
            if (owned.principal == principal) views.push_back(owned.draft.view);
          }
        }
        // The map yields drafts by id, so they are put in time order here, with the id settling
        // ties. Drafts a, b and c created at 20, 10 and 10 come out as b, c, a.
        std::ranges::stable_sort(views, [](const DraftView& a, const DraftView& b) {
          return a.createdAt != b.createdAt ? a.createdAt < b.createdAt : a.id < b.id;
        });
        return views;
      });
}

}  // namespace kiv::ai
