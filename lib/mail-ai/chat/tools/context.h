// What one chat turn lends the mailbox tools: the turn's message source (its
// read-tracking wrapper), the mailbox and principal a draft is kept under,
// the turn's event buffer, the draft store and the turn time. The turn owns
// every piece; the tools only borrow them for one call. The tool-call and
// injected-size counters stay with the turn's dispatch, which keeps them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mail-ai/ai_error.h"
#include "mail-ai/corehost/dispatch.h"
#include "mail-ai/settings/message_source.h"

namespace kiv::ai {

// A reply draft as the draft_reply tool hands it to the store: everything
// of the stored draft but its id, plus the recipient it is locked to.
struct ReplyDraftRecord {
  std::string inReplyTo;
  std::string to;
  std::string subject;
  std::string body;
  std::string quoted;
  std::string accountId;
  std::uint64_t createdAt = 0;
  std::optional<std::string> locked_to;

  bool operator==(const ReplyDraftRecord&) const = default;
};

// A search's panel line: a "tool" event {name, summary}.
struct ToolUsedEvent {
  std::string name;
  std::string summary;

  bool operator==(const ToolUsedEvent&) const = default;
};

// A stored draft: a "draftCreated" event whose view is the id with the
// record's fields (the lock is not part of the view).
struct DraftCreatedEvent {
  std::string id;
  ReplyDraftRecord draft;

  bool operator==(const DraftCreatedEvent&) const = default;
};

using ToolEvent = std::variant<ToolUsedEvent, DraftCreatedEvent>;

// The turn's event buffer. Appending never fails towards the tool: a buffer
// that cannot take the event drops it.
class ToolEventBuffer {
 public:
  virtual ~ToolEventBuffer() = default;
  virtual void append(ToolEvent event) = 0;
};

// The pending-draft store as the draft_reply tool reaches it: keeps the
// record under the principal and gives the new draft's id.
class ToolDraftStore {
 public:
  virtual ~ToolDraftStore() = default;
  virtual std::expected<std::string, AiError> save_owned_draft(std::string_view principal,
                                                               const ReplyDraftRecord& record) = 0;
};

struct ChatToolContext {
  // The turn's source, already wrapped so that what it hands out is noted
  // as read (ChatToolsMessageSource).
  const AiMessageSource& source;
  std::string account_id;  // a prepared draft's mailbox
  std::string principal;   // a prepared draft's owner
  ToolEventBuffer& events;
  ToolDraftStore* drafts = nullptr;  // none: draft_reply answers that drafting is off
  std::uint64_t turn_time = 0;       // a prepared draft's createdAt
};

// A tool's opaque failure; the turn's dispatch answers it with a fixed reason.
struct ToolInternalError {
  std::string detail;
};

// The answer of one host tool call. The mailbox tools only ever give
// DispatchSucceeded (a JSON string) or DispatchFailed.
using HostToolResult =
    std::variant<DispatchSucceeded, DispatchFailed, DispatchDenied, ToolInternalError>;

}  // namespace kiv::ai
