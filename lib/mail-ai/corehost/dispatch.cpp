/*
 * Runs a tool call between two journal writes and builds the replies for callbacks whose outcome
 * is unknown. run_journaled_dispatch sets the order: begin_dispatch, then the dispatcher, then
 * record_outcome with the state that state_of derives. Nothing here holds state between calls;
 * what must last goes through the journal passed in.
 */
#include "mail-ai/corehost/dispatch.h"

namespace kiv::ai {
namespace {

// A missing key gives a null request_ref, so the reply has the same two members either way.
json::Value pending_reply(const json::Value& params, std::string_view key) {
  const json::Value* ref = json::find_member(params, key);
  return json::Value{{"outcome", "pending_unknown"}, {"request_ref", ref ? *ref : json::Value()}};
}

// The cases follow the order of the alternatives in DispatchOutcome, so reordering that variant
// would silently change the stored states. DispatchDenied, index 2, is stored as rejected.
FactState state_of(const DispatchOutcome& outcome) {
  switch (outcome.index()) {
    case 0:
      return FactState::succeeded;
    case 1:
      return FactState::failed;
    case 2:
      return FactState::rejected;
    default:
      return FactState::pending_unknown;
  }
}

}  // namespace

DispatchOutcome NoDomainDispatcher::dispatch(std::string_view, const json::Value&) {
  return DispatchFailed{"no domain dispatcher for this call"};
}

json::Value pending_transport_reply(const json::Value& params) {
  return pending_reply(params, "idempotency_key");
}

json::Value pending_dispatch_reply(const json::Value& params) {
  return pending_reply(params, "dispatch_id");
}

// One value that is not a string refuses the whole object; an empty object gives an empty map.
std::expected<HeaderMap, std::string> headers_from_json(const json::Value& value) {
  if (!value.is_object()) return std::unexpected("headers must be an object of strings");
  HeaderMap headers;
  for (const auto& [name, text] : value.items()) {
    if (!text.is_string()) return std::unexpected("header " + name + " is not a string");
    headers[name] = text.get<std::string>();
  }
  return headers;
}

std::expected<DispatchOutcome, std::string> run_journaled_dispatch(FactRecord record,
                                                                   ExecutionJournal& journal,
                                                                   DomainDispatcher& dispatcher,
                                                                   std::string_view tool,
                                                                   const json::Value& arguments) {
  // Passes a copy, because the same record is written again with its outcome. A refusal returns
  // before the tool has run.
  if (auto begun = journal.begin_dispatch(record); !begun) return std::unexpected(begun.error());
  DispatchOutcome outcome = dispatcher.dispatch(tool, arguments);
  record.state = state_of(outcome);
  // The tool has already run: if storing fails, the caller gets the error and not the outcome.
  if (auto stored = journal.record_outcome(std::move(record)); !stored) {
    return std::unexpected(stored.error());
  }
  return outcome;
}

}  // namespace kiv::ai
