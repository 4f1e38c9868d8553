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

namespace kiv::core {

struct ProductScope {
  std::string product;
  std::string environment;
  std::string principal;
  std::string resource;
  uint64_t epoch = 0;
  bool operator==(const ProductScope&) const = default;
};

enum class WireProtocol { openai_chat, openai_responses, anthropic_messages };
enum class ResponseMode { json, sse };
enum class AuthorizationKind { managed, byok };

std::string_view wire_protocol_name(WireProtocol protocol);
std::string_view response_mode_name(ResponseMode mode);
std::string_view authorization_name(AuthorizationKind kind);

struct WireConfig {
  WireProtocol protocol = WireProtocol::openai_chat;
  std::string model;
  ResponseMode response_mode = ResponseMode::json;
  bool operator==(const WireConfig&) const = default;
};

struct ProductToolDeclaration {
  std::string name;
  std::string description;
  json::Value parameters_schema;  // any value, null included; judged by the session builder
  bool operator==(const ProductToolDeclaration&) const = default;
};

// Each member absent when not given (absent and null alike).
struct Limits {
  std::optional<uint64_t> max_tool_rounds;
  std::optional<uint32_t> max_auth_refreshes;
  std::optional<uint64_t> host_timeout_ms;
  bool operator==(const Limits&) const = default;
};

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
  bool operator==(const SessionOpenParams&) const = default;
};

// The params of session/close and session/cancel.
struct Reference {
  std::string session_id;
  ProductScope scope;
  bool operator==(const Reference&) const = default;
};

struct WireResponse {
  uint16_t status = 0;
  ResponseMode response_mode = ResponseMode::json;
  std::string body;
  bool operator==(const WireResponse&) const = default;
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
