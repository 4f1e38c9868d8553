/*
 * Translates the protocol, response mode and authorization enums to their wire names and back.
 * Names are matched exactly, including case, and an unknown one gives nullopt.
 */
#include "kiv-core-model/wire_records.h"

namespace kiv::model {

std::string_view wire_protocol_name(WireProtocol protocol) {
  switch (protocol) {
    case WireProtocol::openai_chat:
      return "openai_chat";
    case WireProtocol::openai_responses:
      return "openai_responses";
    case WireProtocol::anthropic_messages:
      return "anthropic_messages";
  }
  return "";
}

std::string_view response_mode_name(ResponseMode mode) {
  return mode == ResponseMode::sse ? "sse" : "json";
}

std::string_view authorization_kind_name(AuthorizationKind kind) {
  return kind == AuthorizationKind::byok ? "byok" : "managed";
}

// Compares against wire_protocol_name, so the spelling of each protocol is kept in one place. A
// new enumerator must be added to this list as well, or its name will not be found.
std::optional<WireProtocol> wire_protocol_from_name(std::string_view name) {
  for (auto p : {WireProtocol::openai_chat, WireProtocol::openai_responses,
                 WireProtocol::anthropic_messages}) {
    if (wire_protocol_name(p) == name) return p;
  }
  return std::nullopt;
}

std::optional<ResponseMode> response_mode_from_name(std::string_view name) {
  if (name == "json") return ResponseMode::json;
  if (name == "sse") return ResponseMode::sse;
  return std::nullopt;
}

std::optional<AuthorizationKind> authorization_kind_from_name(std::string_view name) {
  if (name == "managed") return AuthorizationKind::managed;
  if (name == "byok") return AuthorizationKind::byok;
  return std::nullopt;
}

}  // namespace kiv::model
