#include "app/ai/send/autonomy.h"

#include <utility>

#include "app/ai/settings/settings.h"
#include "app/redact.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the coroutines here as
// freed by a mismatched operator delete; the frame's new and delete are
// Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kiv::app {
platform::AsyncFifoLock& autonomy_write_lock() {
  static platform::AsyncFifoLock lock;
  return lock;
}

namespace commands {

platform::Task<Envelope> ai_autonomy_get(AppState& state) {
  auto config = state.ai_hooks->get_ai_autonomy();
  if (!config) co_return Envelope::failure(redacted(config.error()));
  co_return Envelope::success(ai::autonomy_config_to_json(*config));
}

platform::Task<Envelope> ai_autonomy_set(AppState& state, ai::AutonomyConfig cfg) {
  auto held = co_await autonomy_write_lock().acquire();
  ai::AiHooks& hooks = *state.ai_hooks;
  auto previous = hooks.get_ai_autonomy();
  if (!previous) co_return Envelope::failure(redacted(previous.error()));
  auto current = hooks.set_ai_autonomy(std::move(cfg));
  if (!current) co_return Envelope::failure(redacted(current.error()));
  auto saved = save_ai_settings_rows(state);
  if (saved && saved->autonomy_written) {
    co_return Envelope::success(ai::autonomy_config_to_json(*current));
  }
  // A level only memory holds would be gone at the next start (reviving a
  // more permissive stored one): what was in force before comes back.
  if (auto undo = hooks.restore_ai_autonomy(std::move(*previous)); !undo) {
    co_return Envelope::failure(redacted(undo.error()));
  }
  co_return Envelope::failure(AppError("STORAGE", kAiSettingsNotSaved));
}

}  // namespace commands

std::expected<ai::AutonomyConfig, std::string> ArgReader<ai::AutonomyConfig>::read(
    const json::Value& v) {
  return ai::read_autonomy_config(v);
}

}  // namespace kiv::app
