// The autonomy commands: the config the AI back end holds, and its
// replacement (cleaned by the back end) followed at once by a save of the
// AI settings. A save that cannot store the autonomy row puts the previous
// config back and answers STORAGE, so what is in force is what a restart
// brings back.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/dispatch/args.h"
#include "app/envelope.h"
#include "mail-ai/send/autonomy.h"
#include "platform/async_fifo_lock.h"
#include "platform/async_runtime.h"

namespace kiv::app {

inline constexpr std::string_view kAiSettingsNotSaved = "无法保存 AI 设置";

// Serialises every change of the autonomy config in the process, so an
// undo never puts back a config another change replaced.
platform::AsyncFifoLock& autonomy_write_lock();

namespace commands {

platform::Task<Envelope> ai_autonomy_get(AppState& state);
platform::Task<Envelope> ai_autonomy_set(AppState& state, ai::AutonomyConfig cfg);

}  // namespace commands

// An object with "whitelist" (required) and "level" (missing, null, a
// level name or {name: null}), other keys ignored; or [level, whitelist].
template <>
struct ArgReader<ai::AutonomyConfig> {
  static std::expected<ai::AutonomyConfig, std::string> read(const json::Value& v);
};

}  // namespace kiv::app
