#include "app/ai/settings/config.h"

#include <algorithm>
#include <optional>

#include "app/redact.h"
#include "mail-ai/settings/endpoint.h"
#include "mail-core/store/settings.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the coroutines here as
// freed by a mismatched operator delete; the frame's new and delete are
// Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kiv::app {
namespace {

Envelope config_answer(std::expected<mail::AiConfig, AppError> result) {
  if (!result) return Envelope::failure(std::move(result.error()));
  return Envelope::success(mail::ai_config_to_json(*result));
}

// Every use refuses plain http off this machine; so does the save, with
// the same text, instead of storing an endpoint that can never serve.
std::optional<AppError> plain_http_refusal(const mail::AiConfig& config) {
  for (const mail::SlotConfig* slot : {&config.assistant, &config.summarizer, &config.embedding}) {
    auto endpoint = ai::validate_endpoint(slot->baseUrl);
    if (!endpoint && endpoint.error().message == ai::kEndpointNeedsHttps) {
      return redacted(endpoint.error());
    }
  }
  return std::nullopt;
}

bool store_model_config(AppState& state, const mail::AiConfig& config) {
  const std::string text = mail::serialize_ai_config(config);
  auto guard = state.store.lock();
  if (!guard) return false;
  return store::store_put_setting(**guard, store::kModelConfigKey, text).has_value();
}

}  // namespace

platform::AsyncFifoLock& model_config_write_lock() {
  static platform::AsyncFifoLock lock;
  return lock;
}

std::expected<mail::AiConfig, AppError> save_ai_config(AppState& state, mail::AiConfig config) {
  ai::AiHooks& hooks = *state.ai_hooks;
  auto previous = hooks.get_ai_config();
  if (!previous) return std::unexpected(redacted(previous.error()));
  auto current = hooks.set_ai_config(std::move(config));
  if (!current) return std::unexpected(redacted(current.error()));
  if (store_model_config(state, *current)) return std::move(*current);
  // Memory and table stay in step: what was in force before comes back.
  if (auto undo = hooks.set_ai_config(std::move(*previous)); !undo) {
    return std::unexpected(redacted(undo.error()));
  }
  return std::unexpected(AppError("STORAGE", kModelSettingsNotSaved));
}

namespace commands {

platform::Task<Envelope> ai_config_get(AppState& state) {
  auto config = state.ai_hooks->get_ai_config();
  if (!config) co_return Envelope::failure(redacted(config.error()));
  co_return Envelope::success(mail::ai_config_to_json(*config));
}

platform::Task<Envelope> ai_config_set(AppState& state, mail::AiConfig cfg) {
  auto held = co_await model_config_write_lock().acquire();
  // The configuration's own validation speaks first.
  if (mail::validate_ai_config(cfg)) {
    if (auto refused = plain_http_refusal(cfg)) co_return Envelope::failure(std::move(*refused));
  }
  co_return config_answer(save_ai_config(state, std::move(cfg)));
}

platform::Task<Envelope> ai_cloud_reviews_revoke(AppState& state,
                                                 std::vector<std::string> reviewIds) {
  auto held = co_await model_config_write_lock().acquire();
  auto config = state.ai_hooks->get_ai_config();
  if (!config) co_return Envelope::failure(redacted(config.error()));
  std::erase_if(config->cloudDataReviews, [&](const std::string& id) {
    return std::ranges::find(reviewIds, id) != reviewIds.end();
  });
  co_return config_answer(save_ai_config(state, std::move(*config)));
}

Envelope ai_voice_cancel(AppState& state, std::string id) {
  state.ai_hooks->cancel_voice_capture(id);
  return Envelope::none();
}

}  // namespace commands
}  // namespace kiv::app
