#include "mail-ai/assist/text_transform.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the coroutines here as
// freed by a mismatched operator delete; the frame's new and delete are
// Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>
#include <utility>

#include "mail-ai/assist/operation.h"
#include "mail-ai/assist/snapshot.h"
#include "mail-ai/assist/translation_preference.h"
#include "mail-ai/settings/core_calls.h"

namespace kiv::ai {
namespace {

using TransformOutcome = std::expected<TextResult, AiError>;

// The gate of a translation: a signed-in session whose account has mail
// translation on, with the service reachable.
platform::Task<std::expected<void, AiError>> translation_gate(const TextTransformPorts& ports) {
  std::shared_ptr<AccountState> state = ports.account;
  if (!state->session_copy()) {
    co_return std::unexpected(ai_error_new("NEEDS_REAUTH", kTranslationNeedsSignIn));
  }
  auto preference =
      co_await sync_translation_preference(state, *ports.translation_lock, std::nullopt);
  if (!preference) co_return std::unexpected(std::move(preference.error()));
  if (!preference->available || !preference->enabled) {
    co_return std::unexpected(ai_error_new("AI_TRANSLATION_DISABLED", kTranslationDisabled));
  }
  if (!preference->online) {
    co_return std::unexpected(ai_error_new("TRANSLATION_OFFLINE", kTranslationServiceOffline));
  }
  co_return std::expected<void, AiError>();
}

}  // namespace

platform::Task<TransformOutcome> transform_text(TextTransformPorts ports,
                                                std::optional<std::string> mailbox,
                                                TextRequest request) {
  if (request.op == TextOp::translate) {
    auto gate = co_await translation_gate(ports);
    if (!gate) co_return std::unexpected(std::move(gate.error()));
  }
  // The text may be, or quote, mail: it must not close or open a frame of
  // the prompt.
  request.text = neutralize_prompt_tags(request.text);
  auto config = snapshot_ai_model_config(*ports.settings);
  if (!config) co_return std::unexpected(std::move(config.error()));
  std::shared_ptr<AccountState> state = ports.account;
  auto run = [back_end = ports.back_end(), mailbox = std::move(mailbox),
              request = std::move(request), config = std::move(*config)]() -> TransformOutcome {
    auto operation = mailbox ? begin_ai_operation(back_end, ModelSlot::summarizer, config,
                                                  kTextTransformOperation, *mailbox)
                             : prepare_ai_execution(back_end, kTextTransformOperation,
                                                    ModelSlot::summarizer, config, {});
    if (!operation) return std::unexpected(std::move(operation.error()));
    // The operation ends when its context goes, whatever the task answered.
    return run_text_task(*operation, request);
  };
  TransformOutcome outcome = co_await state->runtime->blocking(std::move(run));
  co_return outcome;
}

}  // namespace kiv::ai
