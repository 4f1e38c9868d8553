// The records the host hands the core: scopes, provider wire settings,
// authorization, tool declarations, limits, session/open params, session
// references and the host's wire responses. Every reader is strict:
// undeclared members refuse the record, integers are range-checked literal
// integers, enumerations are a name or {"name": null}. A refusal carries the
// reader's diagnostic for logs and tests only; callers answer the host with
// their own fixed text.
//
// Nested use inside another record:
//   auto scope = r.required_record("scope", "ProductScope", read_product_scope);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_value.h"
#include "kiv-core-model/wire_records.h"

namespace kiv::core {

// The records the wire adapters share, under their names here.
using model::AuthorizationKind;
using model::Limits;
using model::ProductScope;
using model::ProductToolDeclaration;
using model::ResponseMode;
using model::WireConfig;
using model::WireProtocol;
using model::WireResponse;

using model::response_mode_name;
using model::wire_protocol_name;
inline std::string_view authorization_name(AuthorizationKind kind) {
  return model::authorization_kind_name(kind);
}

// What a session stores: defaults for members not given, values capped.
struct EffectiveLimits {
  uint64_t max_tool_rounds = 8;       // 0..16
  uint32_t max_auth_refreshes = 1;    // 0..3
  uint64_t host_timeout_ms = 300000;  // 0..600000; 0 is refused by the session builder
  bool operator==(const EffectiveLimits&) const = default;
};

EffectiveLimits effective_limits(const Limits& limits);

struct SessionOpenParams {
  ProductScope scope;
  std::string origin;
  WireConfig provider;
  AuthorizationKind authorization = AuthorizationKind::managed;
  std::vector<ProductToolDeclaration> tools;  // absent: empty
  Limits limits;                              // absent: nothing given
};

// The params of session/close and session/cancel.
struct Reference {
  std::string session_id;
  ProductScope scope;
  bool operator==(const Reference&) const = default;
};

// Member readers, for records nested in other records.
ProductScope read_product_scope(json::RecordReader& r);
WireConfig read_wire_config(json::RecordReader& r);
ProductToolDeclaration read_tool_declaration(json::RecordReader& r);
Limits read_limits(json::RecordReader& r);
SessionOpenParams read_session_open_params(json::RecordReader& r);
Reference read_reference(json::RecordReader& r);
WireResponse read_wire_response(json::RecordReader& r);
// A member holding an AuthorizationKind / ResponseMode / WireProtocol.
AuthorizationKind read_authorization(json::RecordReader& r, std::string_view key);
ResponseMode read_response_mode(json::RecordReader& r, std::string_view key);

// Whole records from a JSON value (object or array form).
std::expected<ProductScope, json::JsonError> parse_product_scope(const json::Value& value);
std::expected<SessionOpenParams, json::JsonError> parse_session_open_params(
    const json::Value& value);
std::expected<Reference, json::JsonError> parse_reference(const json::Value& value);
std::expected<WireResponse, json::JsonError> parse_wire_response(const json::Value& value);

// A session id with nothing left after trimming Unicode white space.
bool is_blank_session_id(std::string_view session_id);

// The scope as the core writes it: an object with all five members.
json::Value product_scope_json(const ProductScope& scope);

}  // namespace kiv::core
