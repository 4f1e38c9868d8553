#include "app/ai/assist/translation.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the coroutines here as
// freed by a mismatched operator delete; the frame's new and delete are
// Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>

#include "app/redact.h"
#include "mail-ai/ai_hooks.h"

namespace kiv::app::commands {

platform::Task<Envelope> ai_translation_preference(AppState& state, std::optional<bool> enabled) {
  std::shared_ptr<ai::AiHooks> hooks = state.ai_hooks;
  auto answer = co_await hooks->translation_preference_hook(enabled);
  if (!answer) co_return Envelope::failure(redacted(answer.error()));
  co_return Envelope::success(ai::translation_preference_to_json(*answer));
}

}  // namespace kiv::app::commands
