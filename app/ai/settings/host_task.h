// The AI commands that run on the AI host task: storing a provider's key
// for one model slot, and the connection test, whose completion blocks on
// the core and so runs on the blocking pool.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/dispatch/args.h"
#include "app/envelope.h"
#include "mail-ai/ai_hooks.h"
#include "mail-core/model_config.h"
#include "platform/async_runtime.h"

namespace kiv::app {

inline constexpr std::string_view kProviderRequired = "服务商不能为空";
inline constexpr std::string_view kHostExecutorUnavailable = "AI host executor unavailable";

// A provider id is a short name and a key a few hundred bytes: longer
// values are refused by the decoder.
inline constexpr std::size_t kMaxProviderIdBytes = 256;
inline constexpr std::size_t kMaxProviderSecretBytes = 8192;

// "assistant", "summarizer" or "embedding", nothing else.
template <>
struct ArgReader<ai::ModelSlot> {
  static std::expected<ai::ModelSlot, std::string> read(const json::Value& v);
};

// An object with the four texts (others ignored) or an array of four.
template <>
struct ArgReader<mail::SlotConfig> {
  static std::expected<mail::SlotConfig, std::string> read(const json::Value& v);
};

namespace commands {

platform::Task<Envelope> ai_secret_set(AppState& state, ai::ModelSlot slot,
                                       BoundedText<kMaxProviderIdBytes> providerId,
                                       BoundedText<kMaxProviderSecretBytes> secret);
// {"ok": …, "latencyMs": …, "detail": …}; a failed probe is data, not an error.
platform::Task<Envelope> ai_test_connection(AppState& state, ai::ModelSlot slot,
                                            mail::SlotConfig cfg);

}  // namespace commands
}  // namespace kiv::app
