/*
 * Builds a reply from stream events and sorts provider errors into failure kinds. Each event is
 * applied to one ReplyBuilder, where tool-call events with the same id meet in one entry, so
 * events must be applied in stream order. The two error classifiers separate an overlong context
 * from other provider errors.
 */
#include "kiv-core-model/model_reply.h"

#include <string_view>

#include "base/json.h"

namespace kiv::model {
namespace {

// The match is case-sensitive, so "Context Window" does not count.
bool mentions_context_window(std::string_view message) {
  return message.find("context window") != std::string_view::npos ||
         message.find("maximum context length") != std::string_view::npos;
}

// Merges the lambdas into one visitor for std::visit; an event type without a matching lambda
// fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string_view wire_failure_kind_name(WireFailureKind kind) {
  switch (kind) {
    case WireFailureKind::ProviderError:
      return "ProviderError";
    case WireFailureKind::InvalidReply:
      return "InvalidReply";
    case WireFailureKind::HttpRejected:
      return "HttpRejected";
    case WireFailureKind::ContextLength:
      return "ContextLength";
    case WireFailureKind::SerializeFailed:
      return "SerializeFailed";
  }
  return "";
}

// The reference points into the vector, so it must not be kept past a later append, which may move
// the entries.
ReplyToolCall& tool_call_entry(std::vector<ReplyToolCall>& calls, const std::string& id) {
  for (auto& call : calls) {
    if (call.id == id) return call;
  }
  calls.push_back(ReplyToolCall{id, "", ""});
  return calls.back();
}

void apply_reply_event(ReplyBuilder& builder, ReplyEvent event) {
  ProviderReply& reply = builder.reply;
  std::visit(Overloaded{
                 [&](TextDelta& e) { reply.text += e.text; },
                 [&](ReasoningDelta& e) {
                   // Reasoning stays unset until its first delta, which keeps "none sent" apart
                   // from empty text.
                   if (!reply.reasoning) reply.reasoning.emplace();
                   *reply.reasoning += e.text;
                 },
                 [&](ToolCallStarted& e) {
                   tool_call_entry(reply.tool_calls, e.id).name = std::move(e.name);
                 },
                 [&](ToolCallArgumentsDelta& e) {
                   tool_call_entry(reply.tool_calls, e.id).arguments += e.delta;
                 },
                 [&](ToolCall& e) {
                   // A full call replaces the streamed arguments instead of appending to them:
                   // after the deltas {"a": and 1} a full {"a":1} still leaves one copy. Empty
                   // fields keep what was streamed.
                   ReplyToolCall& call = tool_call_entry(reply.tool_calls, e.id);
                   if (!e.name.empty()) call.name = std::move(e.name);
                   if (!e.arguments.empty()) call.arguments = std::move(e.arguments);
                 },
                 [&](Completed& e) {
                   builder.completed = true;
                   // A completion without usage leaves an earlier usage in place.
                   if (e.usage) reply.usage = e.usage;
                 },
             },
             event);
}

WireFailure classify_provider_error(const std::optional<std::string>& code,
                                    const std::optional<std::string>& message) {
  std::string text = message.value_or("unknown stream error");
  bool context = (code && *code == "context_length_exceeded") || mentions_context_window(text);
  return {context ? WireFailureKind::ContextLength : WireFailureKind::ProviderError,
          std::move(text)};
}

WireFailure classify_provider_error(const json::Value& data) {
  const json::Value* nested = json::find_member(data, "error");
  const json::Value& error = nested != nullptr ? *nested : data;
  std::string text = json::string_or(error, "message", "unknown error");
  const std::string* type = json::find_string(error, "type");
  bool invalid_request = type != nullptr && *type == "invalid_request_error";
  // The wording counts only together with invalid_request_error; the same phrase under another
  // type stays a ProviderError.
  bool context = invalid_request && mentions_context_window(text);
  return {context ? WireFailureKind::ContextLength : WireFailureKind::ProviderError,
          std::move(text)};
}

}  // namespace kiv::model
