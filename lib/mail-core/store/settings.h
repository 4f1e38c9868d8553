// The settings table: text values (JSON, owned by each key's subsystem)
// under case-sensitive text keys. No operation takes a lock or opens a
// transaction; callers pass the main connection under the store lock or a
// reader connection of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail-core/store/mail_store.h"

namespace kiv::store {

// Keys other subsystems store under; per-account keys end in a colon and
// are followed directly by the account id.
inline constexpr std::string_view kModelConfigKey = "modelConfig";
inline constexpr std::string_view kNetworkProxyKey = "mail:network-proxy";
inline constexpr std::string_view kCenterAccountsKey = "mail-center:accounts";
inline constexpr std::string_view kGmailAiConsentPrefix = "gmail_app_password_ai_consent:v2:";
inline constexpr std::string_view kGoogleAgentGrantPrefix = "google_agent_grant:";
inline constexpr std::string_view kNotifyCursorPrefix = "mail-notify:v1:";

Result<std::optional<std::string>> store_get_setting(const MailStore& store, std::string_view key);

// Inserts or replaces the value in place, stamping `updated_at` with the
// current Unix seconds (0 for a clock before 1970).
Result<void> store_put_setting(const MailStore& store, std::string_view key,
                               std::string_view value);
// The same with the time given, for callers that fix the clock.
Result<void> store_put_setting_at(const MailStore& store, std::string_view key,
                                  std::string_view value, std::int64_t unix_seconds);

// Succeeds also when no row had the key.
Result<void> store_delete_setting(const MailStore& store, std::string_view key);

// All (key, value) pairs in ascending byte order of the key, or the first
// failure and no pairs.
Result<std::vector<std::pair<std::string, std::string>>> store_list_settings(
    const MailStore& store);

}  // namespace kiv::store
