// The notification commands: which candidates would be announced and why,
// and the strictness the AI back end keeps, stored under "notifyStrictness"
// as a JSON string (restored at start-up with the other AI settings).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/dispatch/args.h"
#include "app/envelope.h"
#include "mail-ai/classify/notify_rules.h"

namespace kiv::app {

inline constexpr std::string_view kNotifyStrictnessKey = "notifyStrictness";
inline constexpr std::string_view kNotifySettingsFailed = "无法保存通知设置";

namespace commands {
Envelope ai_notify_filter(AppState& state, std::vector<ai::NotifyCandidate> candidates,
                          std::optional<ai::NotifyStrictness> strictness);
Envelope ai_notify_strictness_get(AppState& state);
Envelope ai_notify_strictness_set(AppState& state, ai::NotifyStrictness strictness);
}  // namespace commands

template <>
struct ArgReader<ai::NotifyStrictness> {
  static std::expected<ai::NotifyStrictness, std::string> read(const json::Value& v);
};

// Every key but "class" required; "class" absent or null: unclassified;
// other keys ignored.
template <>
struct ArgReader<ai::NotifyCandidate> {
  static std::expected<ai::NotifyCandidate, std::string> read(const json::Value& v);
};

}  // namespace kiv::app
