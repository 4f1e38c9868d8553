// One step of a chat turn as the web UI sees it: the model's text, a tool
// the model used, what the turn handed to the model, a draft it prepared,
// and the end of the turn. Events are only ever written, never read back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "base/json_value.h"
#include "mail-ai/chat/drafts/draft_records.h"

namespace kiv::ai {

struct ChatDeltaEvent {
  std::string text;

  bool operator==(const ChatDeltaEvent&) const = default;
};

struct ChatToolEvent {
  std::string name;
  std::string summary;

  bool operator==(const ChatToolEvent&) const = default;
};

struct ChatEgressEvent {
  std::vector<std::string> readMessageIds;
  std::uint64_t injectedChars = 0;
  std::uint64_t toolCalls = 0;

  bool operator==(const ChatEgressEvent&) const = default;
};

struct ChatDraftCreatedEvent {
  DraftView draft;

  bool operator==(const ChatDraftCreatedEvent&) const = default;
};

struct ChatDoneEvent {
  bool interrupted = false;
  std::string text;

  bool operator==(const ChatDoneEvent&) const = default;
};

using ChatEvent = std::variant<ChatDeltaEvent, ChatToolEvent, ChatEgressEvent,
                               ChatDraftCreatedEvent, ChatDoneEvent>;

// Called once per event, synchronously, on the turn's thread, while the
// turn holds the execution gate: it must neither block nor take the gate.
using ChatEventSink = std::function<void(ChatEvent)>;

// "delta", "tool", "egress", "draftCreated" or "done".
std::string_view chat_event_kind(const ChatEvent& event);

// {"kind": …, fields…}, keys in ascending byte order, except that a draft
// keeps its own member order (the bytes its stored record has).
json::Value chat_event_json(const ChatEvent& event);

// {"accountId", "event", "operationId", "sessionId"}: the ids as the web UI
// sent them.
json::Value chat_event_payload(std::string_view session_id, std::string_view operation_id,
                               std::string_view account_id, const ChatEvent& event);

}  // namespace kiv::ai
