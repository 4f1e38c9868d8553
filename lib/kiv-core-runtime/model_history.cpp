/*
 * Turns model replies into assistant history items and keeps the audit entries of one call.
 * append_reply_to_history walks the reply and gathers calls through history_tool_call until the
 * next text or the end, when record_model_history writes them out with their text. The audit
 * functions each take the list's lock; audit_record_pending comes first, because audit_update
 * needs the position it returns.
 */
#include "kiv-core-runtime/model_history.h"

#include "base/json.h"
#include "base/text.h"

namespace kiv::runtime {

std::string history_arguments(std::string_view arguments) {
  auto parsed =
      json::parse_strict(arguments, {.duplicates = json::Duplicates::last_wins, .max_depth = 127});
  // The original text is returned, so spacing and repeated members stay as sent; "[1]" parses but
  // is no object and becomes "{}".
  if (parsed && parsed->is_object()) return std::string(arguments);
  return "{}";
}

json::Value history_tool_call(const ReplyToolCallItem& call) {
  json::Value function = json::Value::object();
  function["arguments"] = history_arguments(call.arguments);
  function["name"] = call.name;
  json::Value out = json::Value::object();
  out["function"] = std::move(function);
  out["id"] = call.call_id;
  out["type"] = "function";
  return out;
}

void record_model_history(std::string_view text, std::span<const json::Value> tool_calls,
                          ModelHistory& history) {
  std::string_view trimmed = text::trim(text);
  if (trimmed.empty() && tool_calls.empty()) return;
  ModelHistoryItem item;
  item.role = "assistant";
  if (tool_calls.empty()) {
    item.content = std::string(trimmed);
  } else {
    json::Value document = json::Value::object();
    document["content"] = std::string(trimmed);
    document["tool_calls"] = json::Value::array();
    for (const auto& call : tool_calls) document["tool_calls"].push_back(call);
    item.content = json::write_sorted_compact(document);
  }
  history.push_back(std::move(item));
}

ModelHistory append_reply_to_history(std::span<const ReplyItem> reply) {
  ModelHistory out;
  std::string current;
  std::vector<json::Value> gathered;
  for (const auto& item : reply) {
    if (const auto* text = std::get_if<ReplyText>(&item)) {
      // Closes the item before this text; at a leading text both parts are empty and nothing is
      // appended. Text A, two calls, text B gives a document holding A and both calls, then plain
      // B.
      record_model_history(current, gathered, out);
      gathered.clear();
      current = text->text;
    } else if (const auto* call = std::get_if<ReplyToolCallItem>(&item)) {
      gathered.push_back(history_tool_call(*call));
    }
  }
  // Writes the last group, which no later text closes.
  record_model_history(current, gathered, out);
  return out;
}

std::size_t audit_record_pending(CallAudit& audit, std::string_view kind, std::string reference) {
  std::lock_guard guard(audit.lock);
  audit.entries.push_back(AuditEntry{std::move(reference), std::nullopt, kind, kStatePending});
  return audit.entries.size() - 1;
}

void audit_update(CallAudit& audit, std::size_t index, std::string_view state,
                  std::optional<model::ReplyUsage> usage) {
  std::lock_guard guard(audit.lock);
  if (index >= audit.entries.size()) return;
  audit.entries[index].state = state;
  audit.entries[index].usage = usage;
}

std::vector<AuditEntry> audit_snapshot(CallAudit& audit) {
  std::lock_guard guard(audit.lock);
  return audit.entries;
}

}  // namespace kiv::runtime
