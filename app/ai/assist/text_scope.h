// The text transform command: rewrites, polish and translation of a piece
// of text from the composer or the reader. Its arguments are read strictly,
// the mailbox behind the text is checked on the store, and the AI back end
// runs the model call.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/dispatch/args.h"
#include "app/envelope.h"
#include "app/error.h"
#include "mail-ai/assist/text.h"
#include "mail-core/store/mail_store.h"
#include "platform/async_runtime.h"

namespace kiv::app {

inline constexpr std::string_view kReaderTranslateOnly = "阅读窗只支持翻译";
inline constexpr std::string_view kGmailTextStaysHome =
    "Gmail AI text must stay in its original mailbox";
inline constexpr std::string_view kTextEmpty = "待处理文本不能为空";
inline constexpr std::string_view kTextTooLong = "待处理文本超过 8000 字";
inline constexpr std::string_view kTextStoreBusy = "存储忙";
// Characters (Unicode scalar values) a text transform takes at most.
inline constexpr std::size_t kTextTransformMaxChars = 8000;

// Where the text comes from: the message the reader shows, or the mailbox
// the composer sends from (and the message a reply answers).
struct TextScope {
  enum class Kind : std::uint8_t { reader, composer };
  Kind kind = Kind::reader;
  std::string messageId;                       // reader
  std::string accountId;                       // composer
  std::optional<std::string> originMessageId;  // composer

  bool operator==(const TextScope&) const = default;
};

// {op, text, targetLang, glossary}: the op one of the five names exactly,
// the text a string kept as given, targetLang a string or null, glossary
// pairs or {source, target} objects; other keys ignored.
template <>
struct ArgReader<ai::TextRequest> {
  static std::expected<ai::TextRequest, std::string> read(const json::Value& v);
};

// An object whose "kind" is "reader" (messageId) or "composer" (accountId,
// originMessageId); no other key.
template <>
struct ArgReader<TextScope> {
  static std::expected<TextScope, std::string> read(const json::Value& v);
};

// The mailbox the operation is bound to. The caller holds the store lock.
std::expected<std::string, AppError> resolve_text_scope(const store::MailStore& store,
                                                        const TextScope& scope, ai::TextOp op);

namespace commands {

// {text, targetLang}.
platform::Task<Envelope> ai_text_transform(AppState& state, ai::TextRequest req, TextScope scope);

}  // namespace commands
}  // namespace kiv::app
