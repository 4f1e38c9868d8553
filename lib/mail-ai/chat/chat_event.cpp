/*
 * Turns a chat event into the JSON that the web UI receives. `chat_event_payload` wraps the result
 * of `chat_event_json` with the ids of the account, operation and session, and `chat_event_json`
 * takes its "kind" from `chat_event_kind`. The functions share no state and leave the event
 * unchanged, so they can be called in any order.
 */
#include "mail-ai/chat/chat_event.h"

#include <type_traits>

namespace kiv::ai {
namespace {

// Joins several lambdas into one overload set, from which `std::visit` picks by the event's type.
// An event type added to the variant without a matching lambda here fails to compile.
template <class... F>
struct ChatEventVisit : F... {
  using F::operator()...;
};
template <class... F>
ChatEventVisit(F...) -> ChatEventVisit<F...>;

}  // namespace

std::string_view chat_event_kind(const ChatEvent& event) {
  return std::visit(
      ChatEventVisit{
          [](const ChatDeltaEvent&) { return std::string_view("delta"); },
          [](const ChatToolEvent&) { return std::string_view("tool"); },
          [](const ChatEgressEvent&) { return std::string_view("egress"); },
          [](const ChatDraftCreatedEvent&) { return std::string_view("draftCreated"); },
          [](const ChatDoneEvent&) { return std::string_view("done"); },
      },
      event);
}

// Members are inserted in ascending byte order; the ordered writer keeps it.
json::Value chat_event_json(const ChatEvent& event) {
  // "kind" is written inside each branch, not once up front, because its sorted place differs:
  // first for a delta, second for a draft, and between "injectedChars" and "readMessageIds" for an
  // egress event.
  json::Value out = json::Value::object();
  const std::string kind(chat_event_kind(event));
  std::visit(ChatEventVisit{
                 [&](const ChatDeltaEvent& e) {
                   out["kind"] = kind;
                   out["text"] = e.text;
                 },
                 [&](const ChatToolEvent& e) {
                   out["kind"] = kind;
                   out["name"] = e.name;
                   out["summary"] = e.summary;
                 },
                 [&](const ChatEgressEvent& e) {
                   out["injectedChars"] = e.injectedChars;
                   out["kind"] = kind;
                   // Starting from an explicit array makes a turn that read no messages give an
                   // empty list.
                   json::Value ids = json::Value::array();
                   for (const auto& id : e.readMessageIds) ids.push_back(id);
                   out["readMessageIds"] = std::move(ids);
                   out["toolCalls"] = e.toolCalls;
                 },
                 [&](const ChatDraftCreatedEvent& e) {
                   out["draft"] = draft_view_value(e.draft);
                   out["kind"] = kind;
                 },
                 [&](const ChatDoneEvent& e) {
                   out["interrupted"] = e.interrupted;
                   out["kind"] = kind;
                   out["text"] = e.text;
                 },
             },
             event);
  return out;
}

json::Value chat_event_payload(std::string_view session_id, std::string_view operation_id,
                               std::string_view account_id, const ChatEvent& event) {
  // These keys are also inserted in ascending order, so a new one belongs at its sorted place. The
  // ids are copied into strings, so the payload does not depend on the caller's views.
  json::Value payload = json::Value::object();
  payload["accountId"] = std::string(account_id);
  payload["event"] = chat_event_json(event);
  payload["operationId"] = std::string(operation_id);
  payload["sessionId"] = std::string(session_id);
  return payload;
}

}  // namespace kiv::ai
