// A scripted message source, an event buffer and a draft store that record
// what the mailbox tools do with them, and the raw mail the tests load.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mail-ai/chat/tools/context.h"

namespace kiv::ai::testing {

using Loaded = std::expected<std::optional<std::string>, std::string>;
using Listed = std::expected<std::vector<ThreadEntry>, std::string>;

// Answers come from public fields that a test may change between calls, and requests are kept for
// it to inspect. An empty optional from load_message means not found, while a stored error means
// the source failed.
class ScriptedSource final : public AiMessageSource {
 public:
  std::expected<std::string, std::string> resolve_account() const override { return mailbox; }
  bool supports_drafts() const override { return drafts; }
  Listed load_thread(const ThreadQuery& query) const override {
    // Noted before answering, so a query whose listing fails is recorded too. The listing is the
    // same whatever the query asks for.
    queries.push_back(query);
    return listed;
  }
  Loaded load_message(std::string_view reference) const override {
    // Ids that are not in the map are recorded as well.
    loads.emplace_back(reference);
    auto found = messages.find(std::string(reference));
    if (found == messages.end()) return std::nullopt;
    // Hands on the scripted result unchanged, be it a message, an error or an empty optional.
    return found->second;
  }

  std::expected<std::string, std::string> mailbox = std::string("acc1");
  bool drafts = true;
  std::map<std::string, Loaded> messages;
  Listed listed = std::vector<ThreadEntry>{};
  // The overrides are const, so both records have to be mutable.
  mutable std::vector<ThreadQuery> queries;
  mutable std::vector<std::string> loads;
};

class RecordingEvents final : public ToolEventBuffer {
 public:
  void append(ToolEvent event) override { events.push_back(std::move(event)); }
  std::vector<ToolEvent> events;
};

class RecordingDrafts final : public ToolDraftStore {
 public:
  std::expected<std::string, AiError> save_owned_draft(std::string_view principal,
                                                       const ReplyDraftRecord& record) override {
    // A refused draft leaves no trace in saved, so a test can tell a failed save from a stored
    // one.
    if (refuse) return std::unexpected(ai_error_new("AI_DRAFT_STORAGE", "disk detail"));
    saved.emplace_back(std::string(principal), record);
    // The same id for each save lets tests compare with a constant, but it does not tell two
    // drafts apart.
    return "0f8fad5b-d9cb-469f-a165-70867728950e";
  }
  bool refuse = false;
  std::vector<std::pair<std::string, ReplyDraftRecord>> saved;
};

// The mailbox id equals the account ScriptedSource resolves by default. Tests adjust the returned
// entry for other cases.
inline ThreadEntry entry(std::string id, std::string subject = "Budget", bool unread = false) {
  ThreadEntry e;
  e.id = std::move(id);
  e.mailbox_id = "acc1";
  e.subject = std::move(subject);
  e.from_name = "Ann";
  e.from_addr = "ann@example.test";
  e.preview = "preview";
  e.received_at = "2026-12-01T10:00:00Z";
  e.unread = unread;
  return e;
}

// A single-part message; `extra` holds further header lines ending in CRLF.
inline std::string mail_text(std::string from, std::string subject, std::string body,
                             std::string type = "text/plain", std::string extra = {}) {
  // extra lands directly before the MIME-Version line, so without its final CRLF the two would
  // become one header. The empty line ends the headers, and the body follows unencoded.
  return "From: " + from + "\r\nTo: me@example.test\r\nSubject: " + subject + "\r\n" + extra +
         "MIME-Version: 1.0\r\nContent-Type: " + type + "; charset=utf-8\r\n\r\n" + body;
}

}  // namespace kiv::ai::testing
