/*
 * Reads the host's JSON records into typed structs and settles the limits a session runs with.
 * Each read_ function takes its members from a RecordReader and can be nested in another record,
 * while the parse_ functions run one over a whole JSON value and return either the record or the
 * reader's error. effective_limits then turns the optional limits into definite numbers.
 */
#include "kiv-core-app-server/contract_records.h"

#include <algorithm>

#include "base/text.h"

namespace kiv::core {

namespace {

// The cap applies to given values only; the fallback is returned as it is and has to lie within
// the cap.
template <class T>
T capped(std::optional<T> given, T fallback, T cap) {
  return given ? std::min(*given, cap) : fallback;
}

}  // namespace

// Only the upper end is bounded: max_tool_rounds of 20 becomes 16, 0 stays 0 and an absent one
// becomes 8.
EffectiveLimits effective_limits(const Limits& limits) {
  return EffectiveLimits{
      capped<uint64_t>(limits.max_tool_rounds, 8, 16),
      capped<uint32_t>(limits.max_auth_refreshes, 1, 3),
      capped<uint64_t>(limits.host_timeout_ms, 300000, 600000),
  };
}

// The array form carries no member names, so the order of these calls ties each element to its
// field. Reordering them would change which arrays are accepted; the same holds for the other
// readers.
ProductScope read_product_scope(json::RecordReader& r) {
  ProductScope s;
  s.product = r.required<std::string>("product");
  s.environment = r.required<std::string>("environment");
  s.principal = r.required<std::string>("principal");
  s.resource = r.required<std::string>("resource");
  s.epoch = r.required<uint64_t>("epoch");
  return s;
}

ResponseMode read_response_mode(json::RecordReader& r, std::string_view key) {
  // The result is cast straight to the enumeration, so the names must stand in the order of its
  // enumerators. The other enumeration readers depend on this too.
  return ResponseMode(r.required_enum(key, {"json", "sse"}));
}

AuthorizationKind read_authorization(json::RecordReader& r, std::string_view key) {
  return AuthorizationKind(r.required_enum(key, {"managed", "byok"}));
}

WireConfig read_wire_config(json::RecordReader& r) {
  WireConfig w;
  w.protocol = WireProtocol(
      r.required_enum("protocol", {"openai_chat", "openai_responses", "anthropic_messages"}));
  w.model = r.required<std::string>("model");
  w.response_mode = read_response_mode(r, "response_mode");
  return w;
}

ProductToolDeclaration read_tool_declaration(json::RecordReader& r) {
  ProductToolDeclaration t;
  t.name = r.required<std::string>("name");
  t.description = r.required<std::string>("description");
  // The schema is kept as a plain JSON value; its content is not examined here.
  t.parameters_schema = r.required<json::Value>("parameters_schema");
  return t;
}

Limits read_limits(json::RecordReader& r) {
  // Object form: each member may be left out; array form: all three
  // elements, each an integer or null.
  Limits l;
  l.max_tool_rounds = r.nullable<uint64_t>("max_tool_rounds");
  l.max_auth_refreshes = r.nullable<uint32_t>("max_auth_refreshes");
  l.host_timeout_ms = r.nullable<uint64_t>("host_timeout_ms");
  return l;
}

SessionOpenParams read_session_open_params(json::RecordReader& r) {
  SessionOpenParams p;
  p.scope = r.required_record("scope", "ProductScope", read_product_scope);
  p.origin = r.required<std::string>("origin");
  p.provider = r.required_record("provider", "WireConfig", read_wire_config);
  p.authorization = read_authorization(r, "authorization");
  p.tools = r.defaulted_list("tools", "ProductToolDeclaration", read_tool_declaration);
  // Without limits all three members stay unset, and effective_limits later yields 8, 1 and
  // 300000.
  p.limits = r.defaulted_record("limits", "Limits", read_limits, Limits{});
  return p;
}

Reference read_reference(json::RecordReader& r) {
  Reference ref;
  ref.session_id = r.required<std::string>("session_id");
  ref.scope = r.required_record("scope", "ProductScope", read_product_scope);
  return ref;
}

WireResponse read_wire_response(json::RecordReader& r) {
  WireResponse w;
  w.status = r.required<uint16_t>("status");
  w.response_mode = read_response_mode(r, "response_mode");
  w.body = r.required<std::string>("body");
  return w;
}

std::expected<ProductScope, json::JsonError> parse_product_scope(const json::Value& value) {
  return json::read_record(value, "ProductScope", read_product_scope);
}

std::expected<SessionOpenParams, json::JsonError> parse_session_open_params(
    const json::Value& value) {
  return json::read_record(value, "Params", read_session_open_params);
}

std::expected<Reference, json::JsonError> parse_reference(const json::Value& value) {
  return json::read_record(value, "Reference", read_reference);
}

std::expected<WireResponse, json::JsonError> parse_wire_response(const json::Value& value) {
  return json::read_record(value, "WireResponse", read_wire_response);
}

bool is_blank_session_id(std::string_view session_id) { return text::is_blank(session_id); }

// Writes the object form, where members go by name, so the order here need not follow
// read_product_scope.
json::Value product_scope_json(const ProductScope& scope) {
  json::Value v = json::Value::object();
  v["environment"] = scope.environment;
  v["epoch"] = scope.epoch;
  v["principal"] = scope.principal;
  v["product"] = scope.product;
  v["resource"] = scope.resource;
  return v;
}

}  // namespace kiv::core
