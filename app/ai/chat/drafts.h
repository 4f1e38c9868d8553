// The web UI's window onto the assistant's pending drafts: the list of the
// signed-in principal's drafts still waiting for review, and a discard.
#pragma once

#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/envelope.h"
#include "platform/async_runtime.h"

namespace kiv::app {

inline constexpr std::string_view kDraftIdBlank = "草稿 id 不能为空";

namespace commands {

// {"ok":true,"data":[DraftView…]} in the back end's order.
platform::Task<Envelope> ai_pending_drafts(AppState& state);
// true when the draft was removed, false when the principal had none of
// that id; the id is trimmed first and a blank one refused.
platform::Task<Envelope> ai_draft_discard(AppState& state, std::string draftId);

}  // namespace commands
}  // namespace kiv::app
