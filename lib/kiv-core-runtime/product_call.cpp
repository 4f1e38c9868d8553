/*
 * Runs a product call from its JSON parameters to one response. run_product_call reads and checks
 * the parameters, looks up the session, checks the granted capabilities, and only then hands a
 * TurnInput to the runner chosen by the method. The audit list is shared with the turn, so it can
 * be read back afterwards whether the turn succeeded or failed. Refusals leave before a turn
 * starts and therefore carry an empty audit array.
 */
#include "kiv-core-runtime/product_call.h"

#include "base/json.h"
#include "base/text.h"
#include "kiv-core-app-server/product_failure.h"

namespace kiv::runtime {

namespace {

// Serves deserialize_budget and, through read_params, the nested budget of a call, so both accept
// the same members. The ranges are left to budget_is_valid.
Budget read_budget(json::RecordReader& r) {
  Budget b;
  b.context_tokens = r.required<std::uint64_t>("context_tokens");
  b.reserved_output_tokens = r.required<std::uint64_t>("reserved_output_tokens");
  b.max_output_tokens = r.required<std::uint32_t>("max_output_tokens");
  b.l2_tokens = r.required<std::uint64_t>("l2_tokens");
  return b;
}

ProductCallParams read_params(json::RecordReader& r) {
  ProductCallParams p;
  p.session_id = r.required<std::string>("session_id");
  p.scope = r.required_record("scope", "ProductScope", core::read_product_scope);
  p.source = r.required<std::string>("source");
  p.content = r.required<std::string>("content");
  p.overlay = r.optional<std::string>("overlay");
  p.budget = r.required_record("budget", "Budget", read_budget);
  return p;
}

json::Value usage_json(const model::ReplyUsage& usage) {
  json::Value out = json::Value::object();
  out["prompt_tokens"] = usage.prompt_tokens;
  out["completion_tokens"] = usage.completion_tokens;
  out["total_tokens"] = usage.total_tokens;
  return out;
}

}  // namespace

std::expected<Budget, json::JsonError> deserialize_budget(const json::Value& value) {
  return json::read_record(value, "Budget", read_budget);
}

bool budget_is_valid(const Budget& b) {
  // With a max output of 1024, a reservation of 1024 passes and 1023 fails; with a context of
  // 8192, a reservation of 8191 passes and 8192 fails, as some context must remain beside it.
  return b.context_tokens >= 1 && b.reserved_output_tokens >= 1 && b.max_output_tokens >= 1 &&
         b.l2_tokens >= 1 && b.reserved_output_tokens >= b.max_output_tokens &&
         b.reserved_output_tokens < b.context_tokens && b.context_tokens <= (1u << 20);
}

std::expected<ProductCallParams, json::JsonError> read_product_call_params(
    const json::Value& value) {
  return json::read_record(value, "ProductCallParams", read_params);
}

json::Value serialize_tool_call_list(const std::vector<ToolUse>& tools) {
  json::Value out = json::Value::array();
  for (const auto& use : tools) {
    json::Value item = json::Value::object();
    item["tool"] = use.tool;
    item["call_id"] = use.call_id;
    item["succeeded"] = use.succeeded;
    out.push_back(std::move(item));
  }
  return out;
}

json::Value serialize_product_call_audit(const std::vector<AuditEntry>& entries) {
  json::Value out = json::Value::array();
  for (const auto& entry : entries) {
    json::Value item = json::Value::object();
    item["kind"] = std::string(entry.kind);
    item["reference"] = entry.reference;
    item["state"] = std::string(entry.state);
    // The member is left out, not written as null, while an entry has no usage, as for one still
    // pending.
    if (entry.usage) item["usage"] = usage_json(*entry.usage);
    out.push_back(std::move(item));
  }
  return out;
}

core::Response run_product_call(core::ProductContext& context, SessionTable& sessions,
                                const core::Request& request) {
  core::Response response{request.id, std::nullopt, std::nullopt, request.trace};
  auto audit = std::make_shared<CallAudit>();
  auto refuse = [&](std::string_view reason) {
    response.error = core::product_call_refusal(reason, json::Value::array());
    return response;
  };

  const json::Value* params = request.params ? &*request.params : nullptr;
  // The id is read ahead of the full parse, so that a missing or blank one gets its own reason
  // rather than the general one for malformed parameters.
  const std::string* id_member = params ? json::find_string(*params, "session_id") : nullptr;
  if (!id_member) return refuse("session id must not be empty");
  const std::string& sent_id = *id_member;
  std::string_view lookup_id = text::trim(sent_id);
  if (lookup_id.empty()) return refuse("session id must not be empty");

  // params is not null here, because id_member could only be found through it.
  auto call = read_product_call_params(*params);
  if (!call) return refuse("malformed product call params");
  auto source = content_source_from_name(call->source);
  if (!source) return refuse("context source must be task, retrieval or mail_data");
  if (!budget_is_valid(call->budget)) return refuse("product call budget is invalid");
  SharedSession session = sessions.find_call_session(lookup_id, call->scope);
  if (!session) return refuse("unknown or closed product session");
  if (!context.text_capability) return refuse("text capability not granted for this operation");
  bool tool_session = request.method == "tool/session";
  // A tool session needs both tools in the session and the capability in the context; other
  // methods skip this test.
  if (tool_session && (session->tools.empty() || !context.domain_tool_capability))
    return refuse("domain tool capability not granted for this operation");
  // The session was found under the trimmed id, yet the id must be sent without outer white space:
  // " s1 " gets this far and is refused. Standing last, this check lets the refusals above take
  // precedence.
  if (sent_id != lookup_id) return refuse("product call params disagree on session id");

  TurnInput input;
  input.overlay = std::move(call->overlay);
  input.context_tokens = call->budget.context_tokens;
  input.reserved_output_tokens = call->budget.reserved_output_tokens;
  input.l2_tokens = call->budget.l2_tokens;
  // This function keeps its own pointer, so the entries stay readable after input is moved into
  // the turn.
  input.audit = audit;
  input.content = std::move(call->content);
  input.source = *source;
  input.max_output_tokens = call->budget.max_output_tokens;

  TurnOutcome outcome;
  if (tool_session)
    outcome = run_tool_session_turn(*session, std::move(input));
  else if (request.method == "structured/complete")
    outcome = run_turn(*session, std::move(input), TurnMode::Structured);
  else
    outcome = run_turn(*session, std::move(input), TurnMode::Text);

  // Taken once the turn has returned and before the branch, since both the error and the result
  // carry it.
  json::Value audit_list = serialize_product_call_audit(audit_snapshot(*audit));
  if (!outcome) {
    response.error = core::product_call_error(outcome.error(), std::move(audit_list));
    return response;
  }
  json::Value result = json::Value::object();
  result["text"] = std::move(outcome->text);
  result["tool_rounds"] = outcome->tool_rounds;
  result["tools"] = serialize_tool_call_list(outcome->tools);
  result["audit"] = std::move(audit_list);
  if (outcome->prompt_tokens) result["prompt_tokens"] = *outcome->prompt_tokens;
  if (outcome->completion_tokens) result["completion_tokens"] = *outcome->completion_tokens;
  response.result = std::move(result);
  return response;
}

}  // namespace kiv::runtime
