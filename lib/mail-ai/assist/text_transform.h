// The AI half of the text transform: for a translation the vendor session
// and the translation preference first, then the summarizer slot's
// snapshot, one AI operation named "text_transform" and the text task.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mail-ai/account/account_state.h"
#include "mail-ai/ai_error.h"
#include "mail-ai/assist/text.h"
#include "mail-ai/settings/core_calls.h"
#include "mail-ai/settings/settings_source.h"
#include "platform/async_fifo_lock.h"
#include "platform/async_runtime.h"

namespace kiv::ai {

inline constexpr std::string_view kTextTransformOperation = "text_transform";
inline constexpr std::string_view kTranslationNeedsSignIn = "请先登录 KIV 账号后再使用邮件翻译";
inline constexpr std::string_view kTranslationDisabled = "请先在 AI 设置中开启邮件翻译";
inline constexpr std::string_view kTranslationServiceOffline = "暂时无法连接翻译服务，请联网后重试";

// What a text transform reads of the back end, which outlives the
// transform.
struct TextTransformPorts {
  // The vendor account, whose session and preference gate a translation.
  std::shared_ptr<AccountState> account;
  // Held by each synchronisation of the translation preference.
  platform::AsyncFifoLock* translation_lock = nullptr;
  const AiSettingsSource* settings = nullptr;
  // Read when the operation starts.
  std::function<PreparationPorts()> back_end;
};

// With a mailbox the operation is bound to it; without one it is only
// prepared. The "<" of prompt tags in the text becomes "＜". The model runs
// on the blocking pool; nothing reaches it when a check before fails.
platform::Task<std::expected<TextResult, AiError>> transform_text(
    TextTransformPorts ports, std::optional<std::string> mailbox, TextRequest request);

}  // namespace kiv::ai
