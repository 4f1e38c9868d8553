/*
 * Runs one assistant turn for a mailbox, from checking the request to emitting the closing event.
 * `run_chat_turn` begins an AI operation, reserves the conversation, builds the prompt from its
 * kept history and lets the model call tools through the dispatcher. What the tools report is
 * buffered during the session and emitted afterwards, under the execution gate and only while the
 * turn may still deliver. `ChatConversations` holds the running turns and the histories under two
 * separate locks, and a turn enters the history only when it succeeds.
 */
#include "mail-ai/chat/chat_turn.h"

#include <optional>
#include <set>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/json.h"
#include "mail-ai/assist/operation.h"
#include "mail-ai/chat/drafts/pending_store.h"
#include "mail-ai/chat/tools/executor.h"
#include "mail-ai/chat/tools/schema.h"
#include "mail-ai/chat/tools/thread_context.h"
#include "mail-ai/settings/execution_registry.h"

namespace kiv::ai {
namespace {

std::unexpected<AiError> chat_failure(std::string_view code, std::string_view message) {
  return std::unexpected(ai_error_new(code, message));
}

// The limit counts bytes, not characters, and is inclusive.
bool chat_id_bounded(std::string_view id) { return !id.empty() && id.size() <= kChatIdMaxBytes; }

// The tools' events, in the order the tools appended them.
class ChatEventBuffer final : public ToolEventBuffer {
 public:
  // The conversion runs before the lock is taken, so the mutex covers just the push. Any event
  // other than a used tool is treated as a prepared draft. Its id comes from the event itself, and
  // the record's `locked_to` is not carried into the view.
  void append(ToolEvent event) override {
    ChatEvent converted = std::visit(
        [](auto&& e) -> ChatEvent {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, ToolUsedEvent>) {
            return ChatToolEvent{std::move(e.name), std::move(e.summary)};
          } else {
            ReplyDraftRecord& d = e.draft;
            return ChatDraftCreatedEvent{DraftView{
                std::move(e.id), std::move(d.inReplyTo), std::move(d.to), std::move(d.subject),
                std::move(d.body), std::move(d.quoted), std::move(d.accountId), d.createdAt}};
          }
        },
        std::move(event));
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(converted));
  }
  // Leaves the buffer empty, so a second call returns only what was appended in between.
  std::vector<ChatEvent> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<ChatEvent> events_;
};

// The draft_reply tool's way into the back end's pending-draft store.
class PendingDraftPort final : public ToolDraftStore {
 public:
  explicit PendingDraftPort(PendingDraftStore& store) : store_(store) {}
  // The record is const, so its fields are copied. Here `locked_to` does go along to the store,
  // and only the new draft's id comes back to the tool.
  std::expected<std::string, AiError> save_owned_draft(std::string_view principal,
                                                       const ReplyDraftRecord& record) override {
    DraftFields fields{record.inReplyTo, record.to,        record.subject,   record.body,
                       record.quoted,    record.accountId, record.createdAt, record.locked_to};
    auto saved = store_.save_owned_draft(principal, std::move(fields));
    if (!saved) return std::unexpected(std::move(saved.error()));
    return std::move(saved->id);
  }

 private:
  PendingDraftStore& store_;
};

// Keeps references only: the context and the counters must outlive it, as the locals of
// `run_chat_turn` do.
class ChatToolDispatcher final : public DomainDispatcher {
 public:
  ChatToolDispatcher(const ChatToolContext& context, ChatTurnCounters& counters)
      : context_(context), counters_(counters) {}
  DispatchOutcome dispatch(std::string_view tool, const json::Value& arguments) override {
    return dispatch_chat_tool(context_, counters_, tool, arguments);
  }

 private:
  const ChatToolContext& context_;
  ChatTurnCounters& counters_;
};

// Releases the conversation on every way out of the turn.
class ActiveTurnGuard {
 public:
  ActiveTurnGuard(ChatConversations& conversations, std::string key)
      : conversations_(conversations), key_(std::move(key)) {}
  // A copy would end the same turn twice, and the first end would free the conversation while the
  // turn was still running.
  ActiveTurnGuard(const ActiveTurnGuard&) = delete;
  ActiveTurnGuard& operator=(const ActiveTurnGuard&) = delete;
  ~ActiveTurnGuard() { conversations_.end_turn(key_); }

 private:
  ChatConversations& conversations_;
  std::string key_;
};

// The turn's operation id becomes the execution's, so that a cancel of
// that id reaches it; an id cancelled before the turn began ends it here.
std::expected<void, AiError> register_chat_operation(ExecutionContext& execution,
                                                     const std::string& operation_id) {
  if (!execution.runtime) return chat_failure("AI_CANCELLED", kTurnAlreadyCancelled);
  ExecutionRuntime& runtime = *execution.runtime;
  // The gate is held from the cancel check until the id is set, so a cancel that takes the same
  // gate cannot slip in between and miss this execution.
  std::lock_guard gate(runtime.registry.gate);
  if (runtime.is_cancelled(execution.scope.principal, operation_id)) {
    cancel_core_execution(execution);
    return chat_failure("AI_CANCELLED", kTurnAlreadyCancelled);
  }
  if (!revalidate_execution(execution)) {
    return chat_failure("AI_CANCELLED", kTurnAlreadyCancelled);
  }
  // The step lock is taken inside the gate; keep that order wherever both are needed.
  std::lock_guard step(execution.step);
  execution.set_operation_id(operation_id);
  return {};
}

// Whether the tools' events may still reach the page: the execution is
// valid, or only the user's own cancel of this turn stopped it (what the
// tools did before the cancel is shown, a draft among it). Called under
// the execution gate.
bool chat_events_deliverable(const ExecutionContext& execution, const std::string& operation_id) {
  if (revalidate_execution(execution)) return true;
  return execution.runtime &&
         execution.runtime->is_cancelled(execution.scope.principal, operation_id) &&
         revalidate_execution_authority(execution).has_value();
}

}  // namespace

// Each entry becomes one "role: content" line, so a user entry "Hi" reads "user: Hi". With no
// history the conversation block is still written, just empty, and the new message follows in its
// own block.
std::string chat_prompt(const std::vector<HistoryEntry>& history, std::string_view user_message) {
  std::string prompt = "<conversation>\n";
  for (const HistoryEntry& entry : history) {
    prompt += entry.role;
    prompt += ": ";
    prompt += entry.content;
    prompt += '\n';
  }
  prompt += "</conversation>\n<user_message>\n";
  prompt += user_message;
  prompt += "\n</user_message>";
  return prompt;
}

// The parts are written as a JSON array so that they cannot run together: "ab" and "c" give
// another key than "a" and "bc". As the epoch is part of the key, a scope with a new epoch starts
// with no history.
std::string conversation_key(const Scope& scope, std::string_view session_id) {
  json::Value key = json::Value::array();
  key.push_back(scope.principal);
  key.push_back(scope.resource);
  key.push_back(scope.epoch);
  key.push_back(std::string(session_id));
  return json::write_ordered(key);
}

bool ChatConversations::begin_turn(const std::string& key) {
  std::lock_guard lock(active_mutex_);
  // False when the key is already there, which means that another turn of this conversation is
  // running.
  return active_.insert(key).second;
}

void ChatConversations::end_turn(const std::string& key) {
  std::lock_guard lock(active_mutex_);
  active_.erase(key);
}

std::vector<HistoryEntry> ChatConversations::history_of(const std::string& key) {
  std::lock_guard lock(history_mutex_);
  auto found = history_.find(key);
  if (found == history_.end()) return {};
  // Reading counts as use and postpones eviction. An unknown key returns above without creating an
  // entry.
  found->second.last_used = ++use_clock_;
  return found->second.entries;
}

void ChatConversations::remember(const std::string& key, const std::string& user_message,
                                 const std::string& answer) {
  // Which conversations have a turn running, read before the history lock
  // is taken: the two are never held together.
  std::set<std::string> running;
  {
    std::lock_guard lock(active_mutex_);
    running = active_;
  }
  std::lock_guard lock(history_mutex_);
  Conversation& conversation = history_[key];
  conversation.entries.push_back({"user", user_message});
  // An empty answer is not stored, so entries do not strictly alternate between user and
  // assistant.
  if (!answer.empty()) conversation.entries.push_back({"assistant", answer});
  // Drops the oldest entries first: a conversation already at the limit that gains a question and
  // an answer loses its first two.
  if (conversation.entries.size() > kHistoryEntryLimit) {
    const auto excess = conversation.entries.size() - kHistoryEntryLimit;
    conversation.entries.erase(conversation.entries.begin(),
                               conversation.entries.begin() + static_cast<std::ptrdiff_t>(excess));
  }
  conversation.last_used = ++use_clock_;
  // Evicts the least recently used conversation until the limit holds, passing over the one just
  // written and those with a running turn. With last uses 4, 9 and 7, all evictable, the one at 4
  // goes. If none can go, the loop stops and the map stays above the limit.
  while (history_.size() > kConversationLimit) {
    auto oldest = history_.end();
    for (auto it = history_.begin(); it != history_.end(); ++it) {
      if (it->first == key || running.contains(it->first)) continue;
      if (oldest == history_.end() || it->second.last_used < oldest->second.last_used) oldest = it;
    }
    if (oldest == history_.end()) break;
    history_.erase(oldest);
  }
}

std::vector<std::string> ChatConversations::kept_keys() {
  std::lock_guard lock(history_mutex_);
  std::vector<std::string> keys;
  for (const auto& [key, conversation] : history_) keys.push_back(key);
  return keys;
}

DispatchOutcome dispatch_chat_tool(const ChatToolContext& context, ChatTurnCounters& counters,
                                   std::string_view tool, const json::Value& arguments) {
  {
    // Counted before the tool runs, so failed and denied calls count too. The lock is released
    // before the tool starts.
    std::lock_guard lock(counters.mutex);
    ++counters.tool_calls;
  }
  HostToolResult result = execute_assistant_tool(tool, arguments, context);
  if (auto* succeeded = std::get_if<DispatchSucceeded>(&result)) {
    // Only string results add to the count, and by their size in bytes: an "é" in UTF-8 adds two.
    if (succeeded->result.is_string()) {
      std::lock_guard lock(counters.mutex);
      counters.injected_chars += succeeded->result.get_ref<const std::string&>().size();
    }
    return std::move(*succeeded);
  }
  if (auto* failed = std::get_if<DispatchFailed>(&result)) return std::move(*failed);
  if (std::holds_alternative<DispatchDenied>(result)) return DispatchDenied{};
  return DispatchFailed{std::string(kToolInternalFailure)};
}

// Failures before the session emit nothing. Once the session has run, tool events may already have
// reached the sink when an error is returned.
std::expected<void, AiError> run_chat_turn(const ChatRunnerPorts& ports,
                                           ChatConversations& conversations, ChatTurn turn,
                                           const AiMessageSource& source,
                                           const ChatEventSink& emit) {
  if (!chat_id_bounded(turn.operationId) || !chat_id_bounded(turn.sessionId)) {
    return chat_failure("INVALID_ARGUMENT", kChatIdsBounded);
  }
  auto config = ports.config->get_ai_config();
  if (!config) return chat_failure("INTERNAL", kConfigStateBroken);
  const mail::SlotConfig slot = config->assistant;
  auto account = source.resolve_account();
  if (!account) return chat_failure("AI_SCOPE_DENIED", kSelectMailbox);

  const PreparationPorts back_end = ports.back_end();
  // Held to the end of the turn: releasing it ends the operation.
  auto operation =
      begin_ai_operation(back_end, ModelSlot::assistant, slot, kChatOperation, *account);
  if (!operation) return std::unexpected(std::move(operation.error()));
  ExecutionContext& execution = *operation->execution;
  if (auto registered = register_chat_operation(execution, turn.operationId); !registered) {
    return std::unexpected(std::move(registered.error()));
  }

  const std::string key = conversation_key(operation->scope, turn.sessionId);
  if (!conversations.begin_turn(key)) return chat_failure("AI_BUSY", kConversationBusy);
  // Created only after `begin_turn` succeeded; otherwise a refused turn would release the
  // conversation of the one still running.
  const ActiveTurnGuard guard(conversations, key);
  const std::string prompt = chat_prompt(conversations.history_of(key), turn.userMessage);
  std::vector<ToolDeclaration> tools = assistant_tool_schema();
  // Without draft support in the source, the model is not even offered the draft tool.
  if (!source.supports_drafts()) tools = without_draft_tool(std::move(tools));

  const std::uint64_t turn_time = ports.clock ? ports.clock() : 0;
  ReadMessageIds read;
  // Wraps the source so that the ids of messages read through it collect in `read`, which the
  // egress event reports later.
  const ChatToolsMessageSource tracked(source, read);
  ChatEventBuffer buffer;
  ChatTurnCounters counters;
  std::optional<PendingDraftPort> drafts;
  if (back_end.drafts) drafts.emplace(*back_end.drafts);
  // The context refers to the locals above, so they must stay declared before it and live until
  // the session returns.
  const ChatToolContext context{
      tracked,  *account, operation->scope.principal, buffer, drafts ? &*drafts : nullptr,
      turn_time};
  ChatToolDispatcher dispatcher(context, counters);
  auto session = ports.session ? ports.session(*operation, tools, prompt, dispatcher)
                               : run_tool_session(*operation, tools, prompt, dispatcher);

  // The runtime is not null here, because `register_chat_operation` refuses an execution without
  // one.
  std::mutex& gate = execution.runtime->registry.gate;
  {
    // Checked once before the loop, so that a revoked turn with no buffered events also ends as
    // revoked and not with the session's own error.
    std::lock_guard lock(gate);
    if (!chat_events_deliverable(execution, turn.operationId)) {
      return chat_failure("AI_CANCELLED", kTurnRevoked);
    }
  }
  for (ChatEvent& event : buffer.take()) {
    // The gate is taken anew for each event and the check repeated, so a revocation between two
    // events stops the rest.
    std::lock_guard lock(gate);
    if (!chat_events_deliverable(execution, turn.operationId)) {
      return chat_failure("AI_CANCELLED", kTurnRevoked);
    }
    emit(std::move(event));
  }
  // The session's error is returned only now, after the tools' events, so a draft saved before the
  // model failed is still shown.
  if (!session) return std::unexpected(std::move(session.error()));

  // Held to the end, so the last events and the history entry belong to an execution that stays
  // valid under the gate. Being declared last, the lock is released before the guard ends the turn
  // and before the operation is released.
  std::lock_guard lock(gate);
  // Stricter than the check for tool events: a user's cancel also ends the turn here, with no
  // answer emitted and nothing remembered.
  if (!revalidate_execution(execution)) return chat_failure("AI_CANCELLED", kTurnRevoked);
  const std::string& text = session->text;
  if (!text.empty()) emit(ChatDeltaEvent{text});
  ChatEgressEvent egress;
  egress.readMessageIds = read.snapshot();
  {
    std::lock_guard counted(counters.mutex);
    egress.injectedChars = counters.injected_chars;
    egress.toolCalls = counters.tool_calls;
  }
  emit(std::move(egress));
  // Stored before the done event goes out, so the history already holds this turn when the sink
  // learns of its end.
  conversations.remember(key, turn.userMessage, text);
  emit(ChatDoneEvent{false, text});
  return {};
}

MailboxChatRunner::MailboxChatRunner(ChatRunnerPorts ports) : ports_(std::move(ports)) {}

// All turns of this runner share `conversations_`, which is what carries history from one turn to
// the next and lets a second turn of the same conversation be refused.
std::expected<void, AiError> MailboxChatRunner::run(ChatTurn turn, const AiMessageSource& source,
                                                    const ChatEventSink& emit) {
  return run_chat_turn(ports_, conversations_, std::move(turn), source, emit);
}

}  // namespace kiv::ai
