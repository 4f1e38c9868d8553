#include "app/ai/chat/drafts.h"

#include "app/redact.h"
#include "base/text.h"
#include "mail-ai/chat/drafts/draft_records.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the coroutines here as
// freed by a mismatched operator delete; the frame's new and delete are
// Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kiv::app::commands {

platform::Task<Envelope> ai_pending_drafts(AppState& state) {
  auto drafts = state.ai_hooks->list_pending_ai_drafts();
  if (!drafts) co_return Envelope::failure(redacted(drafts.error()));
  json::Value list = json::Value::array();
  for (const ai::DraftView& view : *drafts) list.push_back(ai::draft_view_value(view));
  co_return Envelope::success(std::move(list));
}

platform::Task<Envelope> ai_draft_discard(AppState& state, std::string draftId) {
  const std::string id(text::trim(draftId));
  if (id.empty()) co_return Envelope::failure(AppError("INVALID_ARGUMENT", kDraftIdBlank));
  auto removed = state.ai_hooks->discard_pending_ai_draft(id);
  if (!removed) co_return Envelope::failure(redacted(removed.error()));
  co_return Envelope::success(*removed);
}

}  // namespace kiv::app::commands
