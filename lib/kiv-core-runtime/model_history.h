// The conversation of one product call, the assistant items made from a
// model reply, and the call's audit list of provider requests and tool
// dispatches.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_value.h"
#include "kiv-core-model/model_reply.h"
#include "kiv-core-model/model_request.h"

namespace kiv::runtime {

// role "system", "user", "assistant" or "tool"; tool_call_id only for "tool".
using ModelHistoryItem = model::ModelMessage;
using ModelHistory = std::vector<ModelHistoryItem>;

// One piece of a model reply as the tool round hands it over.
struct ReplyText {
  std::string label;  // not read here
  std::string text;
};
struct ReplyToolCallItem {
  std::string call_id;
  std::string name;
  std::string arguments;
};
struct ReplyOther {};
using ReplyItem = std::variant<ReplyText, ReplyToolCallItem, ReplyOther>;

// The arguments text when it reads as one JSON object, else "{}".
std::string history_arguments(std::string_view arguments);

// {"function":{"arguments":…,"name":…},"id":…,"type":"function"}
json::Value history_tool_call(const ReplyToolCallItem& call);

// Appends at most one assistant item: the trimmed text alone, or the
// tool-call document {"content":…,"tool_calls":[…]} when calls go with it.
void record_model_history(std::string_view text, std::span<const json::Value> tool_calls,
                          ModelHistory& history);

// Each text item opens a new assistant item; tool calls join the text
// before them.
ModelHistory append_reply_to_history(std::span<const ReplyItem> reply);

inline constexpr std::string_view kAuditModel = "model";
inline constexpr std::string_view kAuditTool = "tool";

inline constexpr std::string_view kStatePending = "pending_unknown";
inline constexpr std::string_view kStateCompleted = "completed";
inline constexpr std::string_view kStateRejected = "rejected";
inline constexpr std::string_view kStateSucceeded = "succeeded";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateDenied = "denied";

struct AuditEntry {
  std::string reference;  // idempotency key or dispatch id
  std::optional<model::ReplyUsage> usage;
  std::string_view kind;   // kAuditModel or kAuditTool
  std::string_view state;  // one of the kState texts
  bool operator==(const AuditEntry&) const = default;
};

// Shared between the product-call handler and the turn; every access takes
// the lock, and the lock is never held while calling out.
struct CallAudit {
  std::mutex lock;
  std::vector<AuditEntry> entries;
};

using SharedAudit = std::shared_ptr<CallAudit>;

// Appends {reference, no usage, kind, "pending_unknown"}; returns its position.
std::size_t audit_record_pending(CallAudit& audit, std::string_view kind, std::string reference);

// Overwrites state and usage of the entry at `index`, if there is one.
void audit_update(CallAudit& audit, std::size_t index, std::string_view state,
                  std::optional<model::ReplyUsage> usage);

std::vector<AuditEntry> audit_snapshot(CallAudit& audit);

}  // namespace kiv::runtime
