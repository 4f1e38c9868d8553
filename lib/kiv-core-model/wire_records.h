// Records that the core's session runtime, its RPC bridge and the wire
// adapters share: the provider settings of a session, the host's transport
// answer, the session limits, a call's token budget and a host tool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_value.h"

namespace kiv::model {

enum class WireProtocol { openai_chat, openai_responses, anthropic_messages };
enum class ResponseMode { json, sse };
enum class AuthorizationKind { managed, byok };

// The wire names ("openai_chat", "sse", "byok", ...).
std::string_view wire_protocol_name(WireProtocol protocol);
std::string_view response_mode_name(ResponseMode mode);
std::string_view authorization_kind_name(AuthorizationKind kind);
std::optional<WireProtocol> wire_protocol_from_name(std::string_view name);
std::optional<ResponseMode> response_mode_from_name(std::string_view name);
std::optional<AuthorizationKind> authorization_kind_from_name(std::string_view name);

struct ProductScope {
  std::string product;
  std::string environment;
  std::string principal;
  std::string resource;
  std::uint64_t epoch = 0;
  bool operator==(const ProductScope&) const = default;
};

struct WireConfig {
  WireProtocol protocol = WireProtocol::openai_chat;
  std::string model;
  ResponseMode response_mode = ResponseMode::json;
};

// The host's answer to a provider transport request: status, the mode of the
// request and the whole body as text.
struct WireResponse {
  std::uint16_t status = 0;
  ResponseMode response_mode = ResponseMode::json;
  std::string body;
};

struct Limits {
  std::optional<std::uint64_t> max_tool_rounds;
  std::optional<std::uint32_t> max_auth_refreshes;
  std::optional<std::uint64_t> host_timeout_ms;
};

struct Budget {
  std::uint64_t context_tokens = 0;
  std::uint64_t reserved_output_tokens = 0;
  std::uint32_t max_output_tokens = 0;
  std::uint64_t l2_tokens = 0;
};

struct ProductToolDeclaration {
  std::string name;
  std::string description;
  json::Value parameters_schema;
};

}  // namespace kiv::model
