// The model configuration commands: read the configuration in force, put a
// new one in force and store it under "modelConfig" (the previous one comes
// back when storing fails), withdraw accepted cloud-data reviews, and stop
// a dictation.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/envelope.h"
#include "app/error.h"
#include "mail-core/model_config.h"
#include "platform/async_fifo_lock.h"
#include "platform/async_runtime.h"

namespace kiv::app {

inline constexpr std::string_view kModelSettingsNotSaved = "无法保存模型设置";

// Serialises every save of the model configuration in the process.
platform::AsyncFifoLock& model_config_write_lock();

// Puts `config` in force and stores it; the caller holds the write lock.
// A failed store puts the previous configuration back and answers STORAGE.
std::expected<mail::AiConfig, AppError> save_ai_config(AppState& state, mail::AiConfig config);

namespace commands {

platform::Task<Envelope> ai_config_get(AppState& state);
platform::Task<Envelope> ai_config_set(AppState& state, mail::AiConfig cfg);
platform::Task<Envelope> ai_cloud_reviews_revoke(AppState& state,
                                                 std::vector<std::string> reviewIds);
Envelope ai_voice_cancel(AppState& state, std::string id);

}  // namespace commands
}  // namespace kiv::app
