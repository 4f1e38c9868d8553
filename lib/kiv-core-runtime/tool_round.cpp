/*
 * Runs the tool calls of one provider reply, in order, and feeds their results back into the
 * turn's conversation. The whole batch is validated first, then the reply joins the history, then
 * each call is dispatched between a pending audit entry and its final state. A call that fails or
 * is denied still yields a tool message, so the model can react; cancellation or an unknown
 * outcome ends the turn.
 */
#include <variant>

#include "base/json.h"
#include "kiv-core-app-server/envelope.h"
#include "kiv-core-runtime/turn_runner.h"

namespace kiv::runtime {

namespace {

using core::ProductFailure;
using core::ProductFailureKind;

// The written result, cut to the output limit at a character boundary.
struct ToolOutput {
  json::Value value;
  bool truncated = false;
};

ToolOutput tool_output(const json::Value& result) {
  std::string written = json::write_sorted_compact(result);
  ToolOutput out;
  if (written.size() > kMaxToolOutputBytes) {
    // Steps back over UTF-8 continuation bytes (10xxxxxx). If a three-byte character starts at
    // byte 99999, written[100000] is its second byte, so the cut moves to 99999 and the character
    // is dropped whole.
    std::size_t cut = kMaxToolOutputBytes;
    while (cut > 0 && (static_cast<unsigned char>(written[cut]) & 0xc0) == 0x80) --cut;
    written.resize(cut);
    out.truncated = true;
  }
  // Uncut text parses back into a structured value; text the cut has left unparsable is carried as
  // one JSON string. The limit applies before that string is escaped, so the finished content can
  // be longer.
  auto parsed = json::parse_strict(written, {.duplicates = json::Duplicates::last_wins});
  out.value = parsed ? std::move(*parsed) : json::Value(written);
  return out;
}

}  // namespace

std::string tool_result_content(std::string_view call_id, std::string_view tool, bool ok,
                                std::string_view error, const json::Value& result) {
  ToolOutput output = tool_output(result);
  json::Value content = json::Value::object();
  if (!error.empty()) content["error"] = std::string(error);
  content["output"] = std::move(output.value);
  content["request_id"] = std::string(call_id);
  content["status"] = ok ? "ok" : "error";
  content["tool"] = std::string(tool);
  content["truncated"] = output.truncated;
  return json::write_sorted_compact(content);
}

std::optional<ProductFailure> run_tool_round(ProductSession& session, TurnState& state,
                                             const model::ProviderReply& decoded) {
  // Runs before any change to the history or the audit, so a refused batch has dispatched nothing.
  auto arguments = session.registry.validate_tool_calls(decoded.tool_calls, state.seen_call_ids);
  if (!arguments) return ProductFailure::of(ProductFailureKind::ToolNotGranted);

  std::vector<ReplyItem> answer;
  answer.push_back(ReplyText{"product-model", decoded.text});
  for (const auto& call : decoded.tool_calls)
    answer.push_back(ReplyToolCallItem{call.id, call.name, call.arguments});
  // The reply with its calls has to come before the tool messages that answer them by call id.
  for (auto& item : append_reply_to_history(answer)) state.conversation.push_back(std::move(item));

  for (std::size_t i = 0; i < decoded.tool_calls.size(); ++i) {
    const auto& call = decoded.tool_calls[i];
    if (session.cancelled()) return ProductFailure::of(ProductFailureKind::Cancelled);
    std::string dispatch_id = core::mint_core_id();
    std::size_t index = audit_record_pending(*state.audit, kAuditTool, dispatch_id);
    // arguments runs parallel to tool_calls, and each element is moved out once.
    core::ToolDispatchRequest request{session.scope,
                                      session.session_id,
                                      call.id,
                                      call.name,
                                      dispatch_id,
                                      std::move((*arguments)[i]),
                                      session.limits.host_timeout_ms};
    core::ToolDispatchResult result =
        session.ports.tool_dispatcher->dispatch(request, *session.ports.cancelled);

    bool ok = false;
    std::string error;
    json::Value value;  // null
    if (auto* succeeded = std::get_if<core::ToolSucceeded>(&result)) {
      audit_update(*state.audit, index, kStateSucceeded, std::nullopt);
      ok = true;
      value = std::move(succeeded->result);
    } else if (auto* failed = std::get_if<core::ToolFailed>(&result)) {
      audit_update(*state.audit, index, kStateFailed, std::nullopt);
      error = std::move(failed->reason);
    } else if (std::holds_alternative<core::ToolDenied>(result)) {
      audit_update(*state.audit, index, kStateDenied, std::nullopt);
      error = "denied: outside session scope";
    } else {
      if (session.cancelled()) return ProductFailure::of(ProductFailureKind::Cancelled);
      // The audit entry stays pending here, because nobody knows whether the tool ran.
      return ProductFailure::completion_unconfirmed(dispatch_id);
    }
    // Checked after the audit update, so a cancelled turn still records how the call ended.
    if (session.cancelled()) return ProductFailure::of(ProductFailureKind::Cancelled);
    state.tools.push_back(ToolUse{call.name, call.id, ok});
    state.conversation.push_back(
        {"tool", tool_result_content(call.id, call.name, ok, error, value), call.id});
  }
  return std::nullopt;
}

}  // namespace kiv::runtime
