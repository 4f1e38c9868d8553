// The AI back end's error: an upper snake case code and a message for the
// user. Failures inside the back end are English texts until they are
// mapped to one of these at the operation's edge.
#pragma once

#include <string>
#include <string_view>

namespace kiv::ai {

struct AiError {
  std::string code;
  std::string message;

  bool operator==(const AiError&) const = default;
};

// The answer of an operation that this build or back end does not provide.
inline constexpr std::string_view kAiNotAvailable = "AI_NOT_AVAILABLE";
inline constexpr std::string_view kAiModuleNotBuilt =
    "AI 功能未启用：当前为基础版构建，不含 AI 助手模块。";

// The message of an operation that finds the settings' state unusable.
inline constexpr std::string_view kConfigStateBroken = "配置状态异常，请重启应用";

inline AiError ai_error_new(std::string_view code, std::string_view message) {
  return AiError{std::string(code), std::string(message)};
}

}  // namespace kiv::ai
