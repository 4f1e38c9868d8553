// Whether mail translation is switched on: a setting of the vendor account
// that the account service holds. It is read and changed with the signed-in
// session, and the last answer is kept in the credential store so that a
// read still answers while the service cannot be reached.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_value.h"
#include "mail-ai/ai_error.h"
#include "platform/async_fifo_lock.h"
#include "platform/async_runtime.h"

namespace kiv::ai {

inline constexpr std::string_view kTranslationSettingsPath =
    "/api/v1/products/mail/translation-settings";
inline constexpr std::string_view kTranslationOffline = "无法连接 KIV 账号服务";
inline constexpr std::string_view kTranslationMissingEnabled =
    "translation settings: missing enabled";

struct TranslationPreference {
  // False only without a session or when the service refused it.
  bool available = false;
  bool enabled = false;
  // The answer came from the service just now, not from the cache.
  bool online = false;

  bool operator==(const TranslationPreference&) const = default;
};

// {"available", "enabled", "online"} in this order.
json::Value translation_preference_to_json(const TranslationPreference& preference);

// "translation-preference:" + origin + ":" + device id.
std::string translation_cache_entry(std::string_view origin, std::string_view device_id);

struct AccountState;

// One read (`desired` absent) or change of the preference, one at a time
// behind `sync_lock`. A rejected session is refreshed once under the
// account lock, and the new pair is kept only through the session
// rotation. An answer that arrives after the session was signed out (or
// replaced) is dropped: nothing is cached, and the call answers as
// without a session.
platform::Task<std::expected<TranslationPreference, AiError>> sync_translation_preference(
    std::shared_ptr<AccountState> state, platform::AsyncFifoLock& sync_lock,
    std::optional<bool> desired);

}  // namespace kiv::ai
