// The mailbox assistant's chat command: one user message of one
// conversation about one mailbox. Its arguments are read strictly; the
// turn runs on the blocking pool over a read-only connection of its own to
// the store, and every event of the turn reaches the web UI as
// "ai://chat-event" before the command answers.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/dispatch/app_handle.h"
#include "app/dispatch/args.h"
#include "app/envelope.h"
#include "app/error.h"
#include "mail-ai/chat/chat_event.h"
#include "mail-ai/chat/chat_turn.h"
#include "platform/async_runtime.h"

namespace kiv::app {

inline constexpr std::string_view kChatEventName = "ai://chat-event";
inline constexpr std::string_view kChatMessageEmpty = "消息不能为空";
inline constexpr std::string_view kChatNotBuilt = "当前构建不支持 AI 助手";
inline constexpr std::string_view kChatStoreBusy = "存储忙";

struct MailboxChatRequest {
  ai::ChatTurn turn;
  std::string accountId;

  bool operator==(const MailboxChatRequest&) const = default;
};

// {operationId, userMessage, sessionId}, or the three strings in that
// order; every field once, no other key.
template <>
struct ArgReader<ai::ChatTurn> {
  static std::expected<ai::ChatTurn, std::string> read(const json::Value& v);
};

// {turn, accountId}, or [turn, accountId]; the same strictness.
template <>
struct ArgReader<MailboxChatRequest> {
  static std::expected<MailboxChatRequest, std::string> read(const json::Value& v);
};

// Posts one event of the turn to the web UI; a failure to post is dropped.
void emit_chat_event(AppHandle& app, std::string_view session_id, std::string_view operation_id,
                     std::string_view account_id, ai::ChatEvent event);

// The blocking work of one command.
struct ChatTurnJob {
  AppHandle* app = nullptr;
  std::string store_path;
  std::string account_id;
  std::string session_id;
  std::string operation_id;
  ai::ChatTurn turn;  // the message trimmed
  std::shared_ptr<ai::ChatTurnRunner> runner;
};

// Opens the store read-only, checks the mailbox and runs the turn.
std::expected<void, AppError> chat_turn_job(ChatTurnJob job);

namespace commands {
// {"ok": true, "data": true} once the turn ended well.
platform::Task<Envelope> ai_chat(AppHandle& app, AppState& state, MailboxChatRequest request);
}  // namespace commands

}  // namespace kiv::app
