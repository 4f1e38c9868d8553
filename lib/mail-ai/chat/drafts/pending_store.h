// The back end's one store of pending AI drafts, scoped by principal: the
// private store's draft connection (table ai_pending_drafts) once it is
// installed, an in-memory map until then. Every failure is the same
// storage error, without the underlying text.
//
// Lock order: the draft storage lock (the connection's), then the map lock.
// Nothing calls out of the store while holding either.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail-ai/ai_error.h"
#include "mail-ai/chat/drafts/draft_records.h"
#include "mail-ai/send/journal/private_store.h"

namespace kiv::ai {

inline constexpr std::string_view kDraftStorageCode = "AI_DRAFT_STORAGE";
inline constexpr std::string_view kDraftStorageFailed = "Cannot read or save private draft";
inline constexpr std::string_view kSendScopeCode = "AI_SEND_SCOPE";
inline constexpr std::string_view kSendScopeInvalid = "发送账号、草稿或批准版本已失效";

AiError draft_storage_error();
// The send checks' one refusal; the detail is for the caller's own use and
// never reaches the user.
AiError send_scope_error(std::string_view detail);

// A draft to save: everything of its view but the id, and its lock.
struct DraftFields {
  std::string inReplyTo;
  std::string to;
  std::string subject;
  std::string body;
  std::string quoted;
  std::string accountId;
  std::uint64_t createdAt = 0;
  std::optional<std::string> locked_to;
};

class PendingDraftStore {
 public:
  // `durable`: the private store's draft connection, empty until the store
  // opens; the drafts live in memory while it is.
  explicit PendingDraftStore(std::shared_ptr<DraftStorage> durable);
  PendingDraftStore(const PendingDraftStore&) = delete;
  PendingDraftStore& operator=(const PendingDraftStore&) = delete;

  // A new random id; the saved view (a copy).
  std::expected<DraftView, AiError> save_owned_draft(std::string_view principal,
                                                     DraftFields fields);
  // None unless a draft with this id belongs to this principal (the record's
  // own principal is compared too).
  std::expected<std::optional<PendingDraft>, AiError> load_pending_draft(std::string_view principal,
                                                                         std::string_view id);
  // true when this principal's draft was removed, false when there was none.
  std::expected<bool, AiError> delete_pending_draft(std::string_view principal,
                                                    std::string_view id);
  // The principal's views, unfiltered: insertion order when durable, by
  // createdAt then id in memory. All or nothing.
  std::expected<std::vector<DraftView>, AiError> principal_drafts(std::string_view principal);

 private:
  std::shared_ptr<DraftStorage> durable_;
  std::mutex map_mutex_;
  std::map<std::string, OwnedDraft, std::less<>> memory_;
};

}  // namespace kiv::ai
