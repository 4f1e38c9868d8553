// One turn of the mailbox assistant: the user's message and the
// conversation so far go to the assistant model through the core's tool
// session with the mailbox tools; each tool call is run here on the turn's
// thread; the tools' events, the answer, what reached the model and the end
// of the turn go to the caller's sink, and the exchange is remembered for
// the conversation's next turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mail-ai/ai_error.h"
#include "mail-ai/chat/chat_event.h"
#include "mail-ai/chat/tools/context.h"
#include "mail-ai/corehost/session.h"
#include "mail-ai/settings/core_calls.h"
#include "mail-ai/settings/message_source.h"

namespace kiv::ai {

inline constexpr std::string_view kChatOperation = "chat";
inline constexpr std::size_t kChatIdMaxBytes = 256;
inline constexpr std::size_t kHistoryEntryLimit = 20;
// Conversations whose history is kept; the least recently used idle ones go.
inline constexpr std::size_t kConversationLimit = 64;

inline constexpr std::string_view kChatIdsBounded =
    "Conversation and operation IDs must be nonempty and bounded";
inline constexpr std::string_view kSelectMailbox = "Select an authorized mailbox";
inline constexpr std::string_view kTurnAlreadyCancelled = "Turn already cancelled";
inline constexpr std::string_view kConversationBusy = "Conversation already has an active turn";
inline constexpr std::string_view kTurnRevoked = "Execution revoked";
inline constexpr std::string_view kToolInternalFailure = "工具执行内部错误";

struct ChatTurn {
  std::string operationId;
  std::string userMessage;
  std::string sessionId;

  bool operator==(const ChatTurn&) const = default;
};

struct HistoryEntry {
  std::string role;  // "user" or "assistant"
  std::string content;

  bool operator==(const HistoryEntry&) const = default;
};

class ChatTurnRunner {
 public:
  virtual ~ChatTurnRunner() = default;
  // The whole turn on the caller's thread; `emit` is called on it too.
  virtual std::expected<void, AiError> run(ChatTurn turn, const AiMessageSource& source,
                                           const ChatEventSink& emit) = 0;
};

// The prompt of one turn: "<conversation>\n" + one "role: content\n" per
// entry + "</conversation>\n<user_message>\n" + message +
// "\n</user_message>"; nothing escaped.
std::string chat_prompt(const std::vector<HistoryEntry>& history, std::string_view user_message);

// The compact JSON text [principal, resource, epoch, sessionId].
std::string conversation_key(const Scope& scope, std::string_view session_id);

// The conversations' histories and which of them have a turn running. The
// two locks are never held together.
class ChatConversations {
 public:
  // false when the key already has a turn running.
  bool begin_turn(const std::string& key);
  void end_turn(const std::string& key);
  // A copy of the key's entries (none yet: empty), marking it used.
  std::vector<HistoryEntry> history_of(const std::string& key);
  // Appends the exchange (the answer only when not empty), keeps the last
  // 20 entries, then drops the least recently used conversations beyond 64
  // that have no turn running.
  void remember(const std::string& key, const std::string& user_message, const std::string& answer);
  // Tests: the keys whose history is kept.
  std::vector<std::string> kept_keys();

 private:
  struct Conversation {
    std::vector<HistoryEntry> entries;
    std::uint64_t last_used = 0;
  };
  std::mutex active_mutex_;  // the "conversation lock"
  std::set<std::string> active_;
  std::mutex history_mutex_;
  std::map<std::string, Conversation> history_;
  std::uint64_t use_clock_ = 0;
};

// The model session of a turn: run_tool_session unless a test replaces it.
using ChatSessionRunner = std::function<std::expected<CoreCallResult, AiError>(
    const AiCallContext&, const std::vector<ToolDeclaration>&, std::string_view,
    DomainDispatcher&)>;

// What a turn reaches of the AI back end; the back end's pending-draft
// store is where the draft_reply tool saves.
struct ChatRunnerPorts {
  // The model configuration behind its lock.
  const AiSettingsSource* config = nullptr;
  std::function<PreparationPorts()> back_end;
  std::function<std::uint64_t()> clock;
  ChatSessionRunner session;
};

// The turn's counters behind their lock: the dispatch reaches them through
// the shared tool context, whatever thread runs it.
struct ChatTurnCounters {
  std::mutex mutex;
  std::uint64_t tool_calls = 0;
  std::uint64_t injected_chars = 0;
};

// One tool call of the model: counted, run by the executor, a text result's
// bytes added to what reached the model; an internal failure answers
// "工具执行内部错误" without its own text.
DispatchOutcome dispatch_chat_tool(const ChatToolContext& context, ChatTurnCounters& counters,
                                   std::string_view tool, const json::Value& arguments);

class MailboxChatRunner final : public ChatTurnRunner {
 public:
  explicit MailboxChatRunner(ChatRunnerPorts ports);

  std::expected<void, AiError> run(ChatTurn turn, const AiMessageSource& source,
                                   const ChatEventSink& emit) override;

  ChatConversations& conversations() { return conversations_; }

 private:
  ChatRunnerPorts ports_;
  ChatConversations conversations_;
};

// The runner's turn, as `run` performs it.
std::expected<void, AiError> run_chat_turn(const ChatRunnerPorts& ports,
                                           ChatConversations& conversations, ChatTurn turn,
                                           const AiMessageSource& source,
                                           const ChatEventSink& emit);

}  // namespace kiv::ai
