/*
 * Carries provider sends and tool dispatches to the host and reads the answers back. Each path
 * builds its JSON params with a callback record, sets a deadline, blocks in `call_host`, drops the
 * callbacks of that exchange and only then classifies the result. One reference string ties the
 * callback record in the params to the later clean-up, so both must be formed alike. An answer
 * that does not fit the expected shape becomes `Unanswered`, the same as no answer.
 */
#include "kiv-core-app-server/product_host.h"

#include "base/json.h"

namespace kiv::core {

namespace {

std::chrono::steady_clock::time_point deadline_after(uint64_t timeout_ms) {
  // The steady clock keeps the timeout independent of changes to the system time.
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
}

}  // namespace

std::string transport_reference(const TransportRequest& request) {
  // The key stays the same across retries, so the attempt number tells them apart: key "k1" gives
  // "k1:attempt:1", then "k1:attempt:2".
  return request.idempotency_key + ":attempt:" + std::to_string(request.attempt);
}

// The tag says on whose behalf and for which session the request is sent, the wire part holds what
// goes to the provider, and the outer members identify and time this attempt.
json::Value transport_params(const TransportRequest& request) {
  json::Value tag = json::Value::object();
  tag["authorization"] = std::string(authorization_name(request.authorization));
  tag["environment"] = request.environment;
  tag["epoch"] = request.epoch;
  tag["operation"] = request.operation;
  tag["origin"] = request.origin;
  tag["principal"] = request.principal;
  tag["product"] = request.product;
  tag["resource"] = request.resource;
  tag["session_id"] = request.session_id;

  json::Value headers = json::Value::object();
  for (const auto& [name, value] : request.headers) headers[name] = value;
  json::Value wire = json::Value::object();
  wire["body"] = request.body;
  wire["headers"] = std::move(headers);
  wire["path"] = request.wire_path;
  wire["response_mode"] = std::string(response_mode_name(request.response_mode));

  json::Value params = json::Value::object();
  params["attempt"] = request.attempt;
  // Carries the same reference that `send_via_host_transport` later forgets; a different string
  // here would leave the callbacks of this attempt behind.
  params["callback"] =
      make_host_callback(request.session_id, request.epoch, transport_reference(request));
  params["idempotency_key"] = request.idempotency_key;
  params["tag"] = std::move(tag);
  params["timeout_ms"] = request.timeout_ms;
  params["wire"] = std::move(wire);
  return params;
}

json::Value tool_dispatch_params(const ToolDispatchRequest& request) {
  json::Value params = json::Value::object();
  params["arguments"] = request.arguments;
  params["call_id"] = request.call_id;
  // The epoch comes from the scope, as a dispatch request has no epoch field of its own, and the
  // dispatch id plays the part of the transport reference.
  params["callback"] =
      make_host_callback(request.session_id, request.scope.epoch, request.dispatch_id);
  params["dispatch_id"] = request.dispatch_id;
  params["scope"] = product_scope_json(request.scope);
  params["session_id"] = request.session_id;
  params["timeout_ms"] = request.timeout_ms;
  params["tool"] = request.tool;
  return params;
}

// Each outcome needs its own member: "complete" a readable response, "pending_unknown" a
// request_ref, "rejected" a known reason. For example, outcome "rejected" with reason
// "rate_limited" and retry_safe true gives a RateLimited failure that may be retried, while an
// unknown reason gives `Unanswered`.
TransportReply classify_transport_result(const json::Value& result) {
  const std::string* outcome = json::find_string(result, "outcome");
  if (!outcome) return Unanswered{};
  if (*outcome == "complete") {
    const json::Value* response = json::find_member(result, "response");
    if (!response) return Unanswered{};
    auto wire = parse_wire_response(*response);
    if (!wire) return Unanswered{};
    return TransportComplete{std::move(*wire)};
  }
  if (*outcome == "pending_unknown") {
    const std::string* ref = json::find_string(result, "request_ref");
    if (!ref) return Unanswered{};
    return TransportPendingUnknown{*ref};
  }
  if (*outcome == "rejected") {
    const std::string* reason = json::find_string(result, "reason");
    if (!reason) return Unanswered{};
    auto kind = provider_failure_kind(*reason);
    if (!kind) return Unanswered{};
    ProviderFailure failure{*kind, false};
    // The flag is read for these two kinds only; sent along with "forbidden", it is ignored and
    // stays false.
    if (*kind == ProviderFailureKind::RateLimited || *kind == ProviderFailureKind::ServerError) {
      const json::Value* safe = json::find_member(result, "retry_safe");
      // A missing or non-boolean flag counts as false, so a retry is called safe only when the
      // host says so. The type test has to precede `get`.
      failure.retry_safe = safe && safe->is_boolean() && safe->get<bool>();
    }
    return TransportRejected{failure};
  }
  return Unanswered{};
}

// More lenient than the transport reader: a success without a result and a failure without a
// reason keep their outcome. Only a missing or unknown outcome is `Unanswered`.
ToolDispatchResult classify_tool_result(const json::Value& result) {
  const std::string* outcome = json::find_string(result, "outcome");
  if (!outcome) return Unanswered{};
  if (*outcome == "succeeded") {
    const json::Value* value = json::find_member(result, "result");
    return ToolSucceeded{value ? *value : json::Value()};
  }
  if (*outcome == "failed")
    return ToolFailed{json::string_or(result, "reason", "domain tool failed")};
  if (*outcome == "denied") return ToolDenied{};
  return Unanswered{};
}

TransportReply send_via_host_transport(HostRpc& rpc, CallbackRegistry& registry,
                                       const TransportRequest& request, const CancelFlag& cancel) {
  // Taken before the call because it is needed again afterwards to find the callbacks.
  std::string reference = transport_reference(request);
  json::Value params = transport_params(request);
  auto deadline = deadline_after(request.timeout_ms);
  auto result = call_host(rpc, "product/transport@send", std::move(params), cancel, deadline);
  // Runs before the result is looked at, so a failed or timed-out exchange is cleaned up as well.
  forget_callbacks(registry, reference);
  if (!result) return Unanswered{};
  return classify_transport_result(*result);
}

ToolDispatchResult dispatch_host_tool(HostRpc& rpc, CallbackRegistry& registry,
                                      const ToolDispatchRequest& request,
                                      const CancelFlag& cancel) {
  json::Value params = tool_dispatch_params(request);
  auto deadline = deadline_after(request.timeout_ms);
  auto result = call_host(rpc, "product/tool@dispatch", std::move(params), cancel, deadline);
  // The dispatch id is also what the params' callback carries, which makes it the right key to
  // forget.
  forget_callbacks(registry, request.dispatch_id);
  if (!result) return Unanswered{};
  return classify_tool_result(*result);
}

}  // namespace kiv::core
